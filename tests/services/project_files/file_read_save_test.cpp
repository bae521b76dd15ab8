// Reading and saving project files on real temporary trees: the text read's four cases at
// their limits, base64 and media types, dropped files, plain and checked saves with their
// conflicts, links written through, FIFOs refused, modes kept, no temporary file left.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>

#include "core/hash.h"
#include "entry_swapper.h"
#include "services/project_files/file_entry.h"
#include "services/project_files/file_ops.h"
#include "services/project_files/file_read.h"
#include "services/project_files/file_save.h"
#include "services/project_files/preview_access.h"
#include "services/project_files/project_reader.h"
#include "support/test_util.h"

namespace corvane::services::project_files {
namespace file_read_save_test {

using corvane::test::TempDir;

// The name hides the global ::write from unistd.h inside this namespace, so a plain write(path,
// text) reaches the test helper, which also makes the missing parent folders.
constexpr auto write = corvane::test::write_file_in_new_folders;

// Binary mode and istreambuf_iterator keep every byte, whitespace and NUL included. A file that
// cannot be opened gives an empty string, so the callers compare with non-empty text.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Looks at the direct entries of dir only. A temporary file is expected beside its target, so a
// test passes the folder the target is in, as with root / "ro".
bool has_temp_files(const fs::path& dir) {
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().native().starts_with(".corvane-save-")) return true;
  return false;
}

class FileReadSave : public ::testing::Test {
 protected:
  // The temporary folder may itself be reached through a link. With the canonical form, the paths
  // and cache keys the tests build from root can equal those the code under test returns or looks
  // up.
  void SetUp() override { root = fs::canonical(tmp.path()); }
  // Returns a value, so it cannot use ASSERT, which needs a void function. A failed read is
  // recorded by EXPECT and the test goes on with a default record. Tests that want the error call
  // read_project_file directly.
  ProjectFileContent read(const std::string& rel) {
    auto r = read_project_file(root.string(), rel);
    EXPECT_TRUE(r.ok()) << rel << ": " << (r ? "" : r.error().text());
    return r ? *r : ProjectFileContent{};
  }
  // GoogleTest builds a new fixture for each TEST_F, so each test starts with an empty folder and
  // a state holding no cached listings or admitted previews from another test.
  TempDir tmp;
  fs::path root;
  ProjectFileState state;
};

// A control byte below 8 anywhere in the probed prefix, at either side of a block of the probe.
TEST(BinaryProbe, FindsALowByteAnywhereInThePrefixAndNothingPastIt) {
  struct Case {
    std::size_t at;
    char byte;
    bool binary;
  };
  // The probe covers indexes 0 to 8191, so a NUL at 8192 does not count. Indexes 63 and 64 lie on
  // either side of a 64-byte boundary. 0x08 is the first value that is not binary, and 0x80 is
  // negative where char is signed, so a signed "below 8" comparison would wrongly take it for a
  // control byte.
  const Case cases[] = {{0, '\x01', true},    {63, '\0', true},     {64, '\x07', true},
                        {100, '\x02', true},  {8191, '\x03', true}, {8192, '\0', false},
                        {100, '\x08', false}, {5, '\x80', false}};
  for (const Case& c : cases) {
    // The filler is longer than the probed 8192 bytes, so the case at index 8192 has a place in
    // the text.
    std::string text(8300, 'a');
    text[c.at] = c.byte;
    EXPECT_EQ(has_binary_prefix(text), c.binary) << c.at;
    // Cutting the text right after the byte makes it the last one, so a final block that is not
    // full is probed too: at 0 leaves a view of one byte, at 100 one of 101. The case at 8192
    // keeps 8193 bytes and still lies just past the prefix.
    EXPECT_EQ(has_binary_prefix(std::string_view(text).substr(0, c.at + 1)), c.binary) << c.at;
  }
}

TEST_F(FileReadSave, TextReadCasesAtTheirLimits) {
  // 1,048,576 bytes (1 MiB) is the largest text returned with its content; the next file is one
  // byte longer and comes back as too large.
  write(root / "exact.txt", std::string(1'048'576, 'a'));
  write(root / "over.txt", std::string(1'048'577, 'a'));
  write(root / "empty.txt", "");
  // The NUL lands at index 8192, the first one the probe does not see, and the z after it makes
  // 8194 bytes in all.
  write(root / "late_nul.txt", std::string(8192, 'a') + '\0' + "z");
  write(root / "bell.bin", "ab\x07");
  write(root / "backspace.txt", "ab\x08");
  write(root / "bom.md", "\xEF\xBB\xBFhi");
  // 0xE9 opens a multi-byte UTF-8 sequence that never follows. It is not a low control byte, so
  // the probe lets it pass and the UTF-8 check has to refuse it, with an error and not a binary
  // record.
  write(root / "latin1.txt", "caf\xE9");
  fs::create_directories(root / "dir");

  ProjectFileContent exact = read("exact.txt");
  EXPECT_EQ(exact.content->size(), 1'048'576u);
  EXPECT_EQ(*exact.revision, sha256_hex(*exact.content));
  ProjectFileContent over = read("over.txt");
  EXPECT_TRUE(over.too_large);
  // A file that is too large carries no revision either, so a caller has nothing to pass to a
  // checked save, and it is not also reported as binary.
  EXPECT_FALSE(over.content || over.revision || over.binary);
  ProjectFileContent empty = read("empty.txt");
  EXPECT_EQ(*empty.content, "");
  EXPECT_EQ(*empty.revision, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(read("late_nul.txt").content->size(), 8194u) << "the NUL past 8192 stays";
  EXPECT_TRUE(read("bell.bin").binary);
  EXPECT_FALSE(read("backspace.txt").binary);
  // The byte order mark stays in the content and counts in the revision. If it were stripped,
  // saving the text back unchanged would alter the file, and the revision would no longer be the
  // hash of the bytes on disk.
  ProjectFileContent bom = read("bom.md");
  EXPECT_EQ(*bom.content, "\xEF\xBB\xBFhi");
  EXPECT_EQ(*bom.revision, sha256_hex("\xEF\xBB\xBFhi"));
  EXPECT_EQ(read_project_file(root.string(), "latin1.txt").error().text(),
            "stream did not contain valid UTF-8");
  // A folder is a successful read with an entry and no content. The base64 read differs: it
  // refuses a folder with an error.
  ProjectFileContent dir = read("dir");
  EXPECT_EQ(dir.entry.kind, ProjectFileKind::directory);
  EXPECT_FALSE(dir.content || dir.too_large || dir.binary);
  // The records keep their keys in field order.
  EXPECT_EQ(read("empty.txt").to_json().dump(),
            R"({"entry":{"path":"empty.txt","name":"empty.txt","kind":"text","sizeBytes":0,"modifiedAt":")" +
                *read("empty.txt").entry.modified_at +
                R"(","language":"text","writable":true},"content":"","revision":"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855","tooLarge":false,"binary":false})");

  // A FIFO is refused before anything could block on it.
  ASSERT_EQ(::mkfifo((root / "pipe").c_str(), 0600), 0);
  EXPECT_EQ(read_project_file(root.string(), "pipe").error().text(), "Not a regular file");
  EXPECT_EQ(read_project_file_base64(root.string(), "pipe").error().text(), "Not a regular file");
}

TEST_F(FileReadSave, Base64AndMediaTypes) {
  write(root / "empty.png", "");
  // The explicit length is needed because a constructor from a plain C string would stop at the
  // leading NUL. The bytes 00 01 02 split into the 6-bit groups 0, 0, 4 and 2, which gives AAEC.
  write(root / "a.bin", std::string("\0\1\2", 3));
  fs::create_directories(root / "d");
  auto empty = read_project_file_base64(root.string(), "empty.png");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->base64, "");
  EXPECT_EQ(empty->mime_type, "image/png");
  EXPECT_EQ(read_project_file_base64(root.string(), "a.bin")->base64, "AAEC");
  EXPECT_EQ(read_project_file_base64(root.string(), "d").error().text(),
            "Project path is not a file");
  EXPECT_EQ(read_project_file_base64(root.string(), "a.bin")->to_json().dump().substr(0, 10),
            R"({"entry":{)")
      << "keys in field order";
  // Only the last extension counts and its case does not: PHOTO.JPG is a JPEG, while
  // archive.tar.gz is looked up by gz and falls back to the general type. The leading dot of .png
  // starts a name, not an extension, so it falls back too.
  struct Case {
    const char* name;
    const char* type;
  } cases[] = {{"PHOTO.JPG", "image/jpeg"},        {"archive.tar.gz", "application/octet-stream"},
               {".png", "application/octet-stream"}, {"README", "application/octet-stream"},
               {"x.svg", "image/svg+xml"},          {"x.htm", "text/html"}};
  for (const auto& c : cases) EXPECT_EQ(media_type_for_path(c.name), c.type) << c.name;
}

// A 200 MB file read as base64 closed the window's connection: a file above the cap is
// refused from its size, before anything is read; a FIFO is refused unopened.
TEST_F(FileReadSave, Base64ReadsAreCapped) {
  for (auto [name, size] : {std::pair{"at_cap.png", kMaxBase64Bytes},
                            std::pair{"over_cap.png", kMaxBase64Bytes + 1}}) {
    // resize_file needs an existing file, so an empty one is created and closed first.
    std::ofstream(root / name).close();
    fs::resize_file(root / name, size);  // sparse: no disk is used
  }
  auto at_cap = read_project_file_base64(root.string(), "at_cap.png");
  ASSERT_TRUE(at_cap.ok()) << at_cap.error().text();
  // Padded base64 takes four characters for each group of three bytes, a started group included.
  // Four bytes, for example, give (4 + 2) / 3 * 4 = 8 characters.
  EXPECT_EQ(at_cap->base64.size(), (kMaxBase64Bytes + 2) / 3 * 4);
  EXPECT_EQ(read_project_file_base64(root.string(), "over_cap.png").error().text(),
            kBase64TooLarge);
  ASSERT_EQ(::mkfifo((root / "pipe.png").c_str(), 0600), 0);
  EXPECT_EQ(read_project_file_base64(root.string(), "pipe.png").error().text(), kNotRegularFile);
}

// A thread swaps proj/d (a folder) with proj/l (a link to ../outside) for about a second while
// reads of d/f.txt, saves, creates, renames and deletes below d run: 4,660 of 20,000 reads returned the outside file and
// 227 of 2,000 saves landed outside before they were resolved beneath the project.
TEST_F(FileReadSave, ReadsAndSavesNeverFollowAFolderSwappedForALinkOut) {
  // The link's target is relative to the folder that holds it, so ../outside seen from proj is
  // this outside folder. Both files are called f.txt so that a followed link yields a readable
  // file with the wrong text, not just an error.
  const fs::path proj = root / "proj", outside = root / "outside";
  write(proj / "d" / "f.txt", "inside");
  write(outside / "f.txt", "outside");
  fs::create_symlink("../outside", proj / "l");
  // The swapping starts in the constructor, so the folder and the link must exist by now. If an
  // ASSERT below returns early, the destructor stops and joins the thread before the fixture
  // removes the tree.
  test::EntrySwapper swapper(proj / "d", proj / "l");
  long reads = 0, saves = 0, ops = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  for (int i = 0; std::chrono::steady_clock::now() < until; ++i) {
    auto r = read_project_file(proj.string(), "d/f.txt");
    // A read may fail while d is the link, and that is a correct refusal. Only a successful read
    // is held to the inside text, and value_or turns a record without content into a mismatch.
    if (r.ok()) {
      ASSERT_EQ(r->content.value_or(""), "inside") << "read the outside file";
      ++reads;
    }
    // Fifty names used in turn make later saves meet files that earlier ones left, so both
    // creating and replacing are raced against the swap.
    if (save_project_file(state, proj.string(), "d/planted" + std::to_string(i % 50) + ".txt", "x")
            .ok())
      ++saves;
    // Create, rename and delete resolve their folder the same way.
    const std::string made = "made" + std::to_string(i) + ".txt";
    // The running number keeps leftovers of one round from making the next fail on a taken name.
    // Each step may be refused on its own, so a round can end with either name in place; the last
    // delete removes the first name if the rename did not happen, and its result is ignored
    // because the file is usually gone.
    const std::string moved = "moved" + std::to_string(i) + ".txt";
    if (create_project_entry(state, proj.string(), "d", made, "file").ok()) ++ops;
    if (rename_project_entry(state, proj.string(), "d/" + made, moved).ok()) ++ops;
    if (delete_project_entry(state, proj.string(), "d/" + moved).ok()) ++ops;
    (void)delete_project_entry(state, proj.string(), "d/" + made);
  }
  // stop() joins the thread, so nothing moves while the outside folder is listed below. The count
  // must be above zero, since without a single exchange the loop would have raced against nothing.
  EXPECT_GT(swapper.stop(), 0);
  // At least one read, save and entry change must get through. Otherwise code that refused
  // everything would pass without showing that the inside folder still works.
  EXPECT_GT(reads, 0);
  EXPECT_GT(saves, 0);
  EXPECT_GT(ops, 0);
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(outside)) left.push_back(e.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{"f.txt"}) << "nothing made, moved or removed outside";
}

TEST_F(FileReadSave, DroppedFilesAndTheDropCap) {
  write(root / "a.txt", "hi");
  write(root / "b.md", std::string(10, 'x'));
  fs::create_directories(root / "folder");
  // The link points to a file that would be accepted by its own name, so the refusal below is
  // about the link itself and not its destination.
  fs::create_symlink(root / "a.txt", root / "link.txt");
  auto files = read_dropped_files({(root / "a.txt").string(), (root / "b.md").string()});
  ASSERT_TRUE(files.ok());
  ASSERT_EQ(files->size(), 2u);
  EXPECT_EQ((*files)[0].name, "a.txt");
  // The bytes 68 69 fill two thirds of a base64 group, hence the one padding sign.
  EXPECT_EQ((*files)[0].base64, "aGk=");
  EXPECT_EQ((*files)[1].mime_type, "text/markdown");
  EXPECT_GT((*files)[0].last_modified, 0);
  // The error names the dropped item by its last path part only, not by the full path that was
  // passed in.
  EXPECT_EQ(read_dropped_files({(root / "folder").string()}).error().text(), "请拖入普通文件：folder");
  EXPECT_EQ(read_dropped_files({(root / "link.txt").string()}).error().text(),
            "请拖入普通文件：link.txt");
  // a.txt does exist in root, but a bare name does not lead there, so it is reported as
  // unreadable.
  EXPECT_EQ(read_dropped_files({"a.txt"}).error().text(), "无法读取：a.txt");
  EXPECT_EQ(read_dropped_files({(root / "none").string()}).error().text(), "无法读取：none");
  EXPECT_TRUE(read_dropped_files({})->empty());
  // 50 MiB in all passes; one byte more does not.
  write(root / "big1", std::string(kMaxDropBytes - 2, 'a'));
  // big1 leaves exactly two bytes below the cap and the "hi" in a.txt fills them, so this drop is
  // at the limit and passes.
  EXPECT_TRUE(read_dropped_files({(root / "big1").string(), (root / "a.txt").string()}).ok());
  // The cap applies to the sum over the list, and a path given twice counts twice: kMaxDropBytes -
  // 2 + 2 + 2 is over the limit, although no single file is.
  EXPECT_EQ(read_dropped_files({(root / "big1").string(), (root / "a.txt").string(),
                                (root / "a.txt").string()})
                .error()
                .text(),
            "本次拖入超过 50MB，请分批或使用网页“上传附件”");
}

TEST_F(FileReadSave, PlainSaveCreatesFoldersAndKeepsModes) {
  // Neither new nor new/deep exists, so the save has to make both folders before it can place the
  // file.
  auto entry = save_project_file(state, root.string(), "new/deep/file.txt", "hello");
  ASSERT_TRUE(entry.ok()) << entry.error().text();
  EXPECT_EQ(entry->path, "new/deep/file.txt");
  EXPECT_EQ(slurp(root / "new/deep/file.txt"), "hello");
  write(root / "script.sh", "old");
  ::chmod((root / "script.sh").c_str(), 0750);
  // A file replaced by a new one would take the new one's mode, so the save must carry 0750 over
  // or the script would lose its execute bits.
  ASSERT_TRUE(save_project_file(state, root.string(), "script.sh", "new").ok());
  struct stat st {};
  ::stat((root / "script.sh").c_str(), &st);
  // The mask keeps the permission, setuid, setgid and sticky bits and drops the file type, which
  // st_mode holds as well.
  EXPECT_EQ(st.st_mode & 07777, 0750u) << "the replaced file keeps its mode";
  EXPECT_FALSE(has_temp_files(root));
  EXPECT_EQ(save_project_file(state, root.string(), "../escape.txt", "x").error().text(),
            "Project path resolves outside project root");
  EXPECT_EQ(save_project_file(state, root.string(), "", "x").error().text(),
            "Project path resolves outside project root");
  // out_link is a folder link that leaves the project. Saving below it must fail before any parent
  // folder is made, which the deeper/x.txt case and the emptiness check at the end verify
  // together.
  TempDir outside;
  fs::create_symlink(outside.path(), root / "out_link");
  write(root / "src" / "lib.rs", "x");
  // The last case goes through a regular file as if it were a folder and gets the system's own
  // error, not the message about leaving the project.
  struct Case {
    const char* path;
    const char* error;
  } refused[] = {
      {"out_link/x.txt", "Project path resolves outside project root"},
      {"out_link/deeper/x.txt", "Project path resolves outside project root"},
      {"/etc/passwd", "Project path must be relative"},
      {"src/lib.rs/x", "Not a directory (os error 20)"},
  };
  for (const Case& c : refused)
    EXPECT_EQ(save_project_file(state, root.string(), c.path, "x").error().text(), c.error)
        << c.path;
  EXPECT_TRUE(fs::is_empty(outside.path())) << "no folder made outside on the way";
}

TEST_F(FileReadSave, SavesWriteThroughLinksInsideTheProjectOnly) {
  TempDir outside;
  write(root / "real.txt", "old");
  fs::create_symlink(root / "real.txt", root / "alias.txt");
  write(outside.path() / "secret.txt", "keep");
  fs::create_symlink(outside.path() / "secret.txt", root / "out.txt");
  // The new content has to replace real.txt. Renaming a temporary file over alias.txt itself would
  // turn the link into a regular file and leave real.txt old. The entry still carries the path
  // that was asked for.
  auto entry = save_project_file(state, root.string(), "alias.txt", "new");
  ASSERT_TRUE(entry.ok()) << entry.error().text();
  EXPECT_EQ(entry->path, "alias.txt");
  EXPECT_TRUE(fs::is_symlink(root / "alias.txt")) << "the link stays a link";
  EXPECT_EQ(slurp(root / "real.txt"), "new");
  EXPECT_EQ(save_project_file(state, root.string(), "out.txt", "x").error().text(),
            "Project path resolves outside project root");
  EXPECT_EQ(slurp(outside.path() / "secret.txt"), "keep");
}

TEST_F(FileReadSave, CheckedSaveConflicts) {
  // A conflict is a successful result with its own status, not an error, so r.ok() is expected
  // even when nothing is written. The conversion to plain json makes comparisons independent of
  // key order, which is why the order is checked separately on the dumped record.
  auto checked = [&](const std::string& rel, const std::string& content, const std::string& rev) {
    auto r = save_project_file_checked(state, root.string(), rel, content, rev);
    EXPECT_TRUE(r.ok()) << (r ? "" : r.error().text());
    return r ? nlohmann::json(r->to_json()) : nlohmann::json();
  };
  // The revision passed is the hash of empty text, yet the answer is missing: an absent file is
  // not treated as an empty one, and the save does not create it.
  EXPECT_EQ(checked("none.txt", "x", sha256_hex("")),
            (nlohmann::json{{"status", "conflict"}, {"reason", "missing"}, {"currentRevision", nullptr}}));
  EXPECT_FALSE(fs::exists(root / "none.txt"));
  EXPECT_EQ(save_project_file_checked(state, root.string(), "none.txt", "x", "r")->to_json().dump(),
            R"({"status":"conflict","reason":"missing","currentRevision":null})")
      << "keys in field order";

  write(root / "a.txt", "v1");
  const std::string v1 = sha256_hex("v1");
  write(root / "a.txt", "changed outside");
  // v1 was the hash before the file changed, so the save is refused. The conflict carries the hash
  // of what is there now, which the steps below use to retry.
  nlohmann::json stale = checked("a.txt", "mine", v1);
  EXPECT_EQ(stale["reason"], "modified");
  EXPECT_EQ(stale["currentRevision"], sha256_hex("changed outside"));
  EXPECT_EQ(slurp(root / "a.txt"), "changed outside");
  std::string upper = sha256_hex("changed outside");
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(checked("a.txt", "mine", upper)["reason"], "modified") << "digits compare exactly";

  // Passing the reported current revision accepts the outside change knowingly, so the same
  // content is now written.
  nlohmann::json saved = checked("a.txt", "mine", stale["currentRevision"].get<std::string>());
  EXPECT_EQ(saved["status"], "saved");
  EXPECT_EQ(saved["revision"], sha256_hex("mine"));
  EXPECT_EQ(saved["entry"]["path"], "a.txt");
  // The revision a save returns equals the one a fresh read gives, so a caller can go on saving
  // without reading the file again.
  EXPECT_EQ(*read_project_file(root.string(), "a.txt")->revision, saved["revision"]);
  // The same old revision again: the first save won.
  EXPECT_EQ(checked("a.txt", "other", stale["currentRevision"].get<std::string>())["currentRevision"], sha256_hex("mine"));

  write(root / "exact.txt", std::string(1'048'576, 'a'));
  // The size limit is on the existing file, whose bytes must be hashed for the comparison: 1 MiB
  // still works and one byte more is unreadable. The same answer covers a folder and a FIFO, and
  // the revision passed plays no part there.
  EXPECT_EQ(checked("exact.txt", "", sha256_hex(std::string(1'048'576, 'a')))["status"], "saved");
  write(root / "over.txt", std::string(1'048'577, 'a'));
  EXPECT_EQ(checked("over.txt", "", "x")["reason"], "unreadable");
  fs::create_directories(root / "folder");
  EXPECT_EQ(checked("folder", "", "x")["reason"], "unreadable");
  ASSERT_EQ(::mkfifo((root / "pipe").c_str(), 0600), 0);
  EXPECT_EQ(checked("pipe", "", "x")["reason"], "unreadable") << "never opened";
  EXPECT_FALSE(has_temp_files(root));
}

TEST_F(FileReadSave, FailedReplaceLeavesTheTargetAndNoTempFile) {
  // Root is not held back by the folder's mode bits, so the write would succeed and there would be
  // no failure to look at.
  if (::geteuid() == 0) GTEST_SKIP() << "root writes into read-only folders";
  write(root / "ro" / "a.txt", "old");
  ::chmod((root / "ro").c_str(), 0555);
  // Mode 0555 on the folder stops new entries in it. The mode is put back before the first ASSERT,
  // because an early return would otherwise leave a folder whose content the temporary tree's
  // cleanup could not remove.
  Status s = atomic_write_file(root / "ro" / "a.txt", "new");
  ::chmod((root / "ro").c_str(), 0755);
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.error().text().find(" at path \""), std::string::npos) << s.error().text();
  EXPECT_EQ(slurp(root / "ro" / "a.txt"), "old");
  EXPECT_FALSE(has_temp_files(root / "ro"));
}

TEST_F(FileReadSave, PreviewAccessOfOutsideFiles) {
  TempDir other;
  // Admission is by the canonical spelling, so the path is resolved first; through a linked
  // temporary folder the strings compared below could differ.
  const fs::path notes = fs::canonical(other.path()) / "plan.md";
  write(notes, "# plan");
  write(root / "src" / "main.rs", "fn main() {}");
  // A file inside the project comes back relative to the root, while an outside one keeps its
  // absolute path.
  EXPECT_EQ(*prepare_chat_file_preview(state, root.string(), (root / "src/main.rs").string()),
            "src/main.rs");
  auto relative = check_preview_access(state, root.string(), "src/main.rs");
  EXPECT_EQ(relative->second, "src/main.rs");
  // This must run before the prepare call below, which admits the file. It shows that checking
  // alone never admits anything.
  EXPECT_EQ(check_preview_access(state, root.string(), notes.string()).error().text(),
            std::string(kExternalFileNotOpened))
      << "not admitted yet";
  EXPECT_EQ(*prepare_chat_file_preview(state, root.string(), notes.string()), notes.string());
  auto pair = check_preview_access(state, root.string(), notes.string());
  ASSERT_TRUE(pair.ok());
  // The outside path is split into its folder and its name, the same root and relative path pair
  // that read_project_file takes.
  EXPECT_EQ(pair->first, notes.parent_path().string());
  EXPECT_EQ(pair->second, "plan.md");
  // The double slash names the same file to the system but is a different string from the admitted
  // one, so it is refused.
  EXPECT_EQ(check_preview_access(state, root.string(), notes.parent_path().string() + "//plan.md")
                .error()
                .text(),
            std::string(kExternalFileNotOpened))
      << "only the canonical spelling";
  TempDir third;
  // The state is the same one that holds the admission. Only the project root differs, so the
  // admission must be tied to it.
  EXPECT_EQ(check_preview_access(state, fs::canonical(third.path()).string(), notes.string())
                .error()
                .text(),
            std::string(kExternalFileNotOpened))
      << "admitted for one project only";
  EXPECT_EQ(prepare_chat_file_preview(state, root.string(), root.string()).error().text(),
            "not_file");
}

// A file named with bytes that are not UTF-8 was listed under its U+FFFD form, which named
// nothing: it could not be opened, renamed or deleted. Its entry now carries the exact bytes
// (rawPath), which open, save, rename and delete it; valid names keep their records unchanged.
TEST_F(FileReadSave, NamesThatAreNotUtf8AreListedOpenedRenamedAndDeleted) {
  // 0xFF never occurs in valid UTF-8, so the name cannot go into JSON as it is, and its shown form
  // has U+FFFD in that place.
  const std::string bad = "bad\xff" "name.txt";
  write(root / "dir\xfe" / bad, "x");
  write(root / "good.txt", "g");
  TreeListing depth2;
  // Depth 2 is needed to get the children of the oddly named folder together with the folder
  // itself.
  depth2.depth = 2;
  auto listed = list_project_tree_level(root, root, depth2);
  ASSERT_TRUE(listed.ok()) << listed.error().text();
  // Points into the listing held by listed, which therefore must not be changed or destroyed while
  // folder and file are in use.
  const nlohmann::json* folder = nullptr;
  for (const auto& n : *listed) {
    if (n["name"] == "good.txt") EXPECT_FALSE(n.contains("rawPath")) << n.dump();
    if (n["name"] == "dir\uFFFD") folder = &n;
  }
  ASSERT_NE(folder, nullptr) << listed->dump();
  const nlohmann::json& file = (*folder)["children"][0];
  EXPECT_EQ(file["path"], "dir\uFFFD/bad\uFFFDname.txt");
  // When both forms are given, the raw one decides: the result has the bytes 0xFE and 0xFF back in
  // place of the two U+FFFD characters.
  auto raw = requested_path(file["path"].get<std::string>(),
                            file["rawPath"].get<std::string>());
  ASSERT_TRUE(raw.ok());
  EXPECT_EQ(*raw, "dir\xfe/" + bad);
  // The text form of the listing is checked on its own, as it too must carry rawPath, directly
  // after path.
  auto text = list_project_tree_text(root, root, depth2);
  ASSERT_TRUE(text.ok());
  EXPECT_NE(text->find("\"path\":\"dir\uFFFD/bad\uFFFDname.txt\",\"rawPath\":\""), std::string::npos)
      << *text;

  EXPECT_EQ(read_project_file(root.string(), file["path"].get<std::string>()).error().text(),
            "No such file or directory (os error 2)")
      << "the shown form names nothing";
  auto read = read_project_file(root.string(), *raw);
  ASSERT_TRUE(read.ok()) << read.error().text();
  EXPECT_EQ(read->content, "x");
  EXPECT_EQ(read->entry.raw_path, file["rawPath"].get<std::string>());
  ASSERT_TRUE(save_project_file(state, root.string(), *raw, "y").ok());
  EXPECT_EQ(slurp(root / "dir\xfe" / bad), "y");
  // The new name is given as raw bytes as well and keeps .txt, since a file may not change its
  // extension in a rename.
  auto renamed = rename_project_entry(state, root.string(), *raw, "other\xff.txt");
  ASSERT_TRUE(renamed.ok()) << renamed.error().text();
  EXPECT_EQ(renamed->path, "dir\uFFFD/other\uFFFD.txt");
  // The shown path is left empty, so the raw one has to be enough to find the file.
  ASSERT_TRUE(delete_project_entry(state, root.string(), *requested_path("", renamed->raw_path)).ok());
  EXPECT_TRUE(fs::is_empty(root / "dir\xfe"));
}

TEST_F(FileReadSave, CreateRenameDeleteEntries) {
  // Success and failure are both turned into one string, so the table below can hold either as the
  // wanted result.
  auto create = [&](const std::string& parent, const std::string& name, const std::string& kind) {
    auto r = create_project_entry(state, root.string(), parent, name, kind);
    return r ? "ok:" + r->path + ":" + std::string(kind_name(r->kind)) : r.error().text();
  };
  EXPECT_EQ(create("", "  notes.md ", "file"), "ok:notes.md:text");
  EXPECT_EQ(create("", "docs", "directory"), "ok:docs:directory");
  EXPECT_EQ(create("docs", "a.txt", "file"), "ok:docs/a.txt:text");
  // The cases build on notes.md and docs made above. Kinds match exactly, so File is refused; a
  // backslash is refused as a separator too; and a taken name clashes even when the existing entry
  // is of the other kind.
  struct Case {
    std::string parent, name, kind, want;
  } cases[] = {
      {"", "x", "File", "Invalid create entry kind"},
      {"", "x", "folder", "Invalid create entry kind"},
      {"notes.md", "x", "file", "Parent path is not a directory"},
      {"none", "x", "file", "No such file or directory (os error 2)"},
      {"", " ", "file", "Name cannot be empty"},
      {"", "..", "file", "Invalid file name"},
      {"", "a/b", "file", "Name cannot contain path separators"},
      {"", "a\\b", "directory", "Name cannot contain path separators"},
      {"", "notes.md", "directory", "Entry already exists"},
      {"", "docs", "file", "Entry already exists"},
      {"..", "x", "file", "Project path resolves outside project root"},
  };
  for (const auto& c : cases) EXPECT_EQ(create(c.parent, c.name, c.kind), c.want) << c.name;
  // Both arguments are bad: the root does not exist and dir is not a valid kind. The error
  // therefore tells which check comes first.
  EXPECT_EQ(create_project_entry(state, "/no/root", "", "x", "dir").error().text(),
            "Invalid create entry kind")
      << "the kind is checked before the root";

  auto rename = [&](const std::string& path, const std::string& name) {
    auto r = rename_project_entry(state, root.string(), path, name);
    return r ? "ok:" + r->path : r.error().text();
  };
  write(root / "a.txt", "a");
  write(root / "notes.", "n");
  write(root / ".gitignore", "g");
  write(root / "Makefile", "m");
  write(root / "src" / "a.txt", "1");
  write(root / "src" / "b.txt", "2");
  fs::create_directories(root / "release-1.0");
  // The rows run in order on one tree, so a.txt has to survive the refusals before it becomes
  // b.txt. Extensions compare with their case, so .TXT is not .txt. A trailing dot counts as no
  // extension, .gitignore has none either, and a folder may change what follows its dot. Spaces
  // around the new name are trimmed, which makes " a.txt " a rename to itself.
  struct Rename {
    std::string path, name, want;
  } renames[] = {
      {"a.txt", "b.md", "Renaming file extension is not allowed"},
      {"a.txt", "b.TXT", "Renaming file extension is not allowed"},
      {"Makefile", "Makefile.bak", "Renaming file extension is not allowed"},
      {".gitignore", "x.gitignore", "Renaming file extension is not allowed"},
      {"a.txt", " a.txt ", "ok:a.txt"},
      {"a.txt", "b.txt", "ok:b.txt"},
      {"notes.", "notes", "ok:notes"},
      {"release-1.0", "release-2", "ok:release-2"},
      {"src/a.txt", "b.txt", "Target name already exists"},
      {"", "x", "Cannot rename project root"},
      {".", "x", "Cannot rename project root"},
  };
  for (const auto& r : renames) EXPECT_EQ(rename(r.path, r.name), r.want) << r.path << " -> " << r.name;
  EXPECT_EQ(slurp(root / "src" / "b.txt"), "2") << "a refused rename replaces nothing";

  // A link is renamed and deleted itself; its destination stays.
  fs::create_symlink(root / "src" / "b.txt", root / "link.txt");
  EXPECT_EQ(rename("link.txt", "alias.txt"), "ok:alias.txt");
  EXPECT_TRUE(fs::is_symlink(root / "alias.txt"));
  ASSERT_TRUE(delete_project_entry(state, root.string(), "alias.txt").ok());
  // symlink_status looks at the link itself. A plain exists would follow it and could report a
  // link that is still there but leads nowhere as gone.
  EXPECT_FALSE(fs::exists(fs::symlink_status(root / "alias.txt")));
  EXPECT_EQ(slurp(root / "src" / "b.txt"), "2");

  // A folder goes with its content, without following a link inside it.
  TempDir outside;
  write(outside.path() / "keep.txt", "k");
  // The link sits inside the folder about to be deleted. Deleting must remove the link only; going
  // through it would empty the outside folder.
  fs::create_directory_symlink(outside.path(), root / "src" / "out");
  ASSERT_TRUE(delete_project_entry(state, root.string(), "src").ok());
  EXPECT_FALSE(fs::exists(root / "src"));
  EXPECT_EQ(slurp(outside.path() / "keep.txt"), "k");
  EXPECT_EQ(delete_project_entry(state, root.string(), "").error().text(), "Cannot delete project root");
  EXPECT_EQ(delete_project_entry(state, root.string(), "gone").error().text(),
            "No such file or directory (os error 2)");
}

TEST_F(FileReadSave, ChangesDropTheProjectsCachedListings) {
  const std::string key_root = root.string();
  // The stored text is planted, not a real listing. The test only asks whether it is still there
  // after each change.
  state.store_tree({key_root, "", true, false, 1}, std::make_shared<const std::string>("[]"));
  ASSERT_TRUE(save_project_file(state, root.string(), "a.txt", "x").ok());
  EXPECT_FALSE(state.cached_tree({key_root, "", true, false, 1}));
  state.store_tree({key_root, "", true, false, 1}, std::make_shared<const std::string>("[]"));
  // A rename to the same name leaves the tree as it was, so dropping the listing would only cost a
  // new scan.
  ASSERT_TRUE(rename_project_entry(state, root.string(), "a.txt", "a.txt").ok());
  EXPECT_TRUE(state.cached_tree({key_root, "", true, false, 1})) << "a rename to the same name";
  ASSERT_TRUE(create_project_entry(state, root.string(), "", "b", "file").ok());
  EXPECT_FALSE(state.cached_tree({key_root, "", true, false, 1}));
}

}  // namespace file_read_save_test
}  // namespace corvane::services::project_files
