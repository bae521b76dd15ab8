/*
 * Checks which links and paths may be handed to the desktop's opener program, and what that
 * program receives. A fixture writes a shell script that takes the opener's place; the tests pass
 * it to open_url or open_path and read back the arguments and environment it recorded. Refusals
 * are checked through the returned error and, in one test, the absence of any record. The tests
 * without the fixture cover url_allowed and an opener that cannot be started.
 */
#include "platform/opener.h"

#include <sys/stat.h>
#include <unistd.h>

#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "support/test_util.h"

namespace corvane::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(Opener, OnlyWebAndMailLinksAreAllowed) {
  struct Case {
    std::string url;
    bool allowed;
  };
  // In the case with \0, the length 22 counts 20 characters of address, the NUL and the x; without
  // it the string would end at the NUL and look like a plain allowed address. The last case needs
  // a length limit somewhere below 40020 characters.
  const Case cases[] = {
      {"https://example.com/docs?q=1#top", true},
      {"http://127.0.0.1:8080/", true},
      {"HTTPS://EXAMPLE.COM/", true},
      {"Http://example.com", true},
      {"mailto:someone@example.com", true},
      {"MAILTO:someone@example.com?subject=hi", true},
      {"", false},
      {"mailto:", false},
      {"javascript:alert(1)", false},
      {"JavaScript:alert(1)", false},
      {"file:///etc/passwd", false},
      {"data:text/html,<script>alert(1)</script>", false},
      {"ftp://example.com/file", false},
      {"http://x y", false},
      {"http:// example.com", false},
      {"http:example.com", false},
      {"https://", false},
      {"//example.com/path", false},
      {"example.com", false},
      {"https://example.com/\n", false},
      {std::string("https://example.com/\0x", 22), false},
      {"https://example.com/" + std::string(40000, 'a'), false},
  };
  for (const auto& c : cases) EXPECT_EQ(url_allowed(c.url), c.allowed) << c.url;
}

// A stand-in for xdg-open that records its argument count, arguments and environment.
class OpenerRecording : public ::testing::Test {
 protected:
  void SetUp() override {
    script_ = tmp_.path() / "fake-open";
    record_ = tmp_.path() / "record";
    // The script writes to a ".part" file and renames it, so a record that exists is complete and
    // recorded() cannot read half of one. The argument count comes first, then one argument per
    // line, then the environment.
    test::write_file(script_, "#!/bin/sh\n{ printf '%s\\n' \"$#\" \"$@\"; /usr/bin/env; } > \"" +
                                  record_.string() + ".part\"\n/bin/mv \"" + record_.string() +
                                  ".part\" \"" + record_.string() + "\"\n");
    ::chmod(script_.c_str(), 0755);
  }

  // The recorded lines once the script has finished, or empty after a short wait.
  std::vector<std::string> recorded() {
    // Polls every 5 ms for up to 5 s. A timeout is not reported separately, so callers check the
    // number of lines before indexing.
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!fs::exists(record_) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(5ms);
    std::vector<std::string> lines;
    std::istringstream in(test::read_file(record_));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  test::TempDir tmp_;
  fs::path script_, record_;
};

TEST_F(OpenerRecording, UrlTravelsAsOneArgumentWithoutShell) {
  test::ScopedEnv secret("CORVANE_TEST_SECRET", "hunter2");
  // A shell would expand $(...), split at ; and &, and strip the quotes. A count of 1 and an
  // identical second line show that none of this happened.
  const std::string url = "https://example.com/a?q=$(touch%20pwned)&x=1;echo&y='q'";
  ASSERT_TRUE(url_allowed(url));
  ASSERT_TRUE(open_url(url, script_).ok());
  auto lines = recorded();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "1");
  EXPECT_EQ(lines[1], url);
  for (const auto& line : lines) EXPECT_EQ(line.find("hunter2"), std::string::npos) << line;
  EXPECT_FALSE(fs::exists(fs::current_path() / "pwned"));
}

TEST_F(OpenerRecording, RefusedTargetsStartNothing) {
  EXPECT_FALSE(open_url("javascript:alert(1)", script_).ok());
  EXPECT_FALSE(open_url("file:///etc/passwd", script_).ok());

  const fs::path exe = tmp_.path() / "tool", launcher = tmp_.path() / "app.DESKTOP",
                 link = tmp_.path() / "tool-link", fifo = tmp_.path() / "fifo";
  test::write_file(exe, "#!/bin/sh\n");
  ::chmod(exe.c_str(), 0744);
  test::write_file(launcher, "[Desktop Entry]\nExec=/bin/true\n");
  fs::create_symlink(exe, link);
  // Opening a FIFO for reading normally blocks until a writer comes, so its type has to be found
  // without a plain open.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    fs::path path;
    std::string error;
  };
  const Case cases[] = {
      {exe, "refusing to open " + exe.string() + ": it is an executable file"},
      {link, "refusing to open " + link.string() + ": it is an executable file"},
      {launcher, "refusing to open " + launcher.string() + ": it is a desktop launcher"},
      {fifo, "refusing to open " + fifo.string() + ": not a file or folder"},
      {tmp_.path() / "missing", "cannot open " + (tmp_.path() / "missing").string() + ": No such file or directory"},
      {"", "cannot open an empty path"},
  };
  for (const auto& c : cases) {
    auto r = open_path(c.path, script_);
    ASSERT_FALSE(r.ok()) << c.path;
    EXPECT_EQ(r.error().message, c.error);
  }
  // A script that had started would create the ".part" file before the record, so both must be
  // absent.
  EXPECT_FALSE(fs::exists(record_.string() + ".part"));
  EXPECT_FALSE(fs::exists(record_));
}

// Programs and installers are refused by their type, whatever their execute bits: by name,
// or by content when the name looks like a document. Documents, archives and sources open.
TEST_F(OpenerRecording, ProgramsAndInstallersAreRefusedByType) {
  // The explicit length keeps the embedded NULs. "\x7f" is a literal of its own because a hex
  // escape takes every hex digit after it, and the E of ELF is one.
  const std::string elf("\x7f" "ELF\x02\x01\x01\0\0\0\0\0\0\0\0\0\x02\0\x3e\0", 20);
  struct Case {
    std::string name, content;
    bool refused;
  };
  // tool.jar, data.zip and letter.docx hold the same bytes, so only the name separates them, and
  // installer.msi is refused though empty. report.pdf and notes.txt come twice, with only the
  // content deciding.
  const Case cases[] = {
      {"setup.exe", "MZ\x90", true},
      {"installer.msi", "", true},
      {"tool.jar", "PK\x03\x04", true},
      {"game.apk", "PK\x03\x04", true},
      {"start.jnlp", "<jnlp/>", true},
      {"build.sh", "echo hi\n", true},
      {"pkg.deb", "!<arch>\n", true},
      {"pkg.rpm", "", true},
      {"App.AppImage", "", true},
      {"app.flatpakref", "[Flatpak Ref]\n", true},
      {"report.pdf", elf, true},                       // a program named like a document
      {"notes.txt", "#!/bin/sh\nrm -rf ~\n", true},  // a script named like a note
      {"report.pdf", "%PDF-1.4\n", false},
      {"notes.txt", "hello\n", false},
      {"data.zip", "PK\x03\x04", false},
      {"letter.docx", "PK\x03\x04", false},
      {"backup.tar.gz", "\x1f\x8b", false},
      {"main.py", "print(1)\n", false},
      {"config.json", "{}\n", false},
      {"empty.txt", "", false},
  };
  for (const auto& c : cases) {
    const fs::path file = tmp_.path() / "cases" / c.name;
    fs::create_directories(file.parent_path());
    test::write_file(file, c.content);
    ::chmod(file.c_str(), 0644);
    const auto type = program_file_type(file);
    EXPECT_EQ(type.has_value(), c.refused) << c.name << " " << type.value_or("");
    auto r = open_path(file, script_);
    EXPECT_EQ(!r.ok(), c.refused) << c.name;
    if (c.refused && !r.ok())
      EXPECT_EQ(r.error().message, "refusing to open " + file.string() + ": it is a program or an installer (" + *type + ")");
    fs::remove(file);
  }
}

TEST_F(OpenerRecording, FoldersAndFilesOpenByAbsolutePath) {
  const fs::path doc = tmp_.path() / "-notes.txt";  // would read as an option if passed bare
  test::write_file(doc, "hello");
  ::chmod(doc.c_str(), 0644);
  struct Case {
    fs::path given;
    fs::path expected;
  };
  // A folder's execute bits mean search permission and must not get it refused as an executable
  // file.
  const Case cases[] = {{tmp_.path(), tmp_.path()}, {doc, doc}};
  for (const auto& c : cases) {
    std::error_code ec;
    // A record left by the previous case would end the wait in recorded() at once and be compared
    // with the wrong path.
    fs::remove(record_, ec);
    ASSERT_TRUE(open_path(c.given, script_).ok()) << c.given;
    auto lines = recorded();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], "1");
    EXPECT_EQ(lines[1], c.expected.string());
  }

  // A relative path is made absolute against our working folder.
  const fs::path cwd = fs::current_path();
  fs::current_path(tmp_.path());
  fs::remove(record_);
  auto r = open_path("-notes.txt", script_);
  // The working folder belongs to the whole process, so it is restored before the assertions: a
  // failing ASSERT returns at once and would leave later tests in the temporary folder.
  fs::current_path(cwd);
  ASSERT_TRUE(r.ok());
  auto lines = recorded();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[1], doc.string());
}

TEST(Opener, MissingOpenerProgramIsAnError) {
  // The address is an allowed one, so the error has to come from starting the program.
  auto r = open_url("https://example.com/", "/nonexistent/xdg-open");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "failed to start /nonexistent/xdg-open: No such file or directory");
}

}  // namespace
}  // namespace corvane::platform
