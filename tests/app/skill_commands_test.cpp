// The skill and plugin commands of the extension center on a real database and a temporary
// home: installs from a folder and from archives into Corvane's own store, switches, search and
// uninstall with the texts the window shows, a refused switch that writes nothing, and an
// uninstall that never deletes a folder Corvane does not own.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "core/base64.h"
#include "extension_command_fixture.h"
#include "platform/temp_files.h"
#include "services/sidecar/peer_support.h"
#include "support/zip_writer.h"

namespace corvane::app {
namespace skill_commands_test {

namespace fs = std::filesystem;
using nlohmann::json;

// Calls the skill and plugin commands by name and compares three things after each step: the
// answer or error text, the row in extension_resources, and the folders under store(). Skills and
// plugins share that table, so several cases aim a command at the other kind. Where a row needs a
// source or location that a local install does not give, the test writes it by SQL or through the
// database layer first. Archives come in either as a path or as base64 bytes, and both ways must
// leave the staging folder empty.
std::string skill_json(const std::string& id, const std::string& extra = "") {
  return R"({"id":")" + id + R"(","name":")" + id + R"( skill","version":"1.0.0","description":"Reads PDF files")" +
         extra + "}";
}
// The id names the installed folder, so every successful install of this manifest ends up in
// plugins/pkg-tool, whatever folder it came from.
const std::string kPluginJson = R"({"id":"pkg-tool","name":"Pkg Tool","version":"1.0.0","capabilities":["tools"]})";

class SkillCommands : public test::ExtensionCommandTest {
 protected:
  using ExtensionCommandTest::column;
  // Declaring this overload would hide the inherited column, hence the using line above. For a row
  // that does not exist the tests expect the text "absent".
  std::string column(const std::string& id, const std::string& name) { return column("extension_resources", id, name); }

  // For commands that must fail. An unexpected success is recorded with its answer and gives an
  // empty string, so the caller's comparison fails too and the test goes on.
  std::string error_of(std::string_view command, json args) {
    auto r = call(command, std::move(args));
    EXPECT_FALSE(r.ok()) << command << " answered " << (r.ok() ? r->dump() : "");
    return r.ok() ? "" : r.error().text();
  }

  // Writes a source folder holding both skill.json and SKILL.md and installs it. After a failed
  // install it returns an empty object, on which a later at("id") throws.
  json upload_skill(const std::string& id) {
    const fs::path src = data.path() / "src" / id;
    // The extra text starts with a comma because skill_json pastes it directly before the closing
    // brace.
    write(src / "skill.json", skill_json(id, R"(,"tags":["Docs","review"])"));
    write(src / "SKILL.md", "---\nname: " + id + "\n---\nbody\n");
    auto r = call("skill_upload", {{"path", src.string()}});
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().text());
    return r.ok() ? *r : json::object();
  }

  // Keeps the order of the answer, so comparing with an expected list also checks the sorting.
  std::vector<std::string> ids(const json& list) {
    std::vector<std::string> out;
    for (const auto& item : list) out.push_back(item.at("id").get<std::string>());
    return out;
  }
};

TEST_F(SkillCommands, InstallSwitchSearchAndUninstallAFolderSkill) {
  const json installed = upload_skill("pdf-tools");
  EXPECT_EQ(installed.at("id"), "pdf-tools");
  EXPECT_EQ(installed.at("source"), "local");
  // A new skill changes the enabled set: the answer says the running sessions reload.
  EXPECT_EQ(installed.at("runtime").at("reloadRequired"), true);
  EXPECT_EQ(installed.at("runtime").at("state"), "reloadRequired");
  EXPECT_TRUE(fs::is_regular_file(store() / "skills" / "pdf-tools" / "skill.json"));
  EXPECT_EQ(column("pdf-tools", "storage_path"), (store() / "skills" / "pdf-tools").string());
  EXPECT_GE(desired_generation(), 1u);

  // Both skills have the same tags and description, so only id and name can tell them apart in the
  // searches below.
  upload_skill("notes");
  struct Search {
    json request;
    std::vector<std::string> ids;
  };
  // Queries ignore case but are not trimmed: " pdf-t" finds nothing, since "pdf-tools" has no
  // space before it and "Reads PDF files" goes on differently after "PDF". Every requested tag
  // must be present, so "docs" with "misc" matches neither skill.
  const Search searches[] = {
      {json::object(), {"notes", "pdf-tools"}},
      {{{"query", "PDF"}}, {"notes", "pdf-tools"}},  // both descriptions hold "PDF"
      {{{"query", "TOOLS"}}, {"pdf-tools"}},
      {{{"query", " pdf-t"}}, {}},
      {{{"tags", {"DOCS", "Review"}}}, {"notes", "pdf-tools"}},
      {{{"tags", {"docs", "misc"}}}, {}},
  };
  for (const auto& s : searches) {
    auto r = call("skill_search", {{"request", s.request}});
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(ids(*r), s.ids) << s.request.dump();
  }

  auto off = call("skill_set_enabled", {{"skill_id", "pdf-tools"}, {"enabled", false}});
  ASSERT_TRUE(off.ok()) << off.error().text();
  EXPECT_EQ(column("pdf-tools", "enabled"), "0");
  EXPECT_EQ(off->at("runtime").at("reloadRequired"), true);
  // Switching it to the state it has changes nothing the agents see: no new generation.
  const auto generation = desired_generation();
  auto again = call("skill_set_enabled", {{"skill_id", "pdf-tools"}, {"enabled", false}});
  ASSERT_TRUE(again.ok()) << again.error().text();
  auto on = call("skill_set_enabled", {{"skill_id", "pdf-tools"}, {"enabled", true}});
  ASSERT_TRUE(on.ok()) << on.error().text();
  // The starting value was read after the first switch off, so the step of one comes from
  // switching on; had the repeated switch off counted, this would be generation + 2.
  EXPECT_EQ(desired_generation(), generation + 1);

  auto removed = call("skill_uninstall", {{"skill_id", "pdf-tools"}});
  ASSERT_TRUE(removed.ok()) << removed.error().text();
  EXPECT_TRUE(removed->is_null());
  EXPECT_FALSE(fs::exists(store() / "skills" / "pdf-tools"));
  EXPECT_EQ(column("pdf-tools", "id"), "absent");
  // skill_install looks up a known resource by its id, so once the row is gone it has nothing to
  // install.
  EXPECT_EQ(error_of("skill_install", {{"skill_id", "pdf-tools"}}), "Skill not found: pdf-tools");
}

TEST_F(SkillCommands, RefusalsWriteNothing) {
  upload_skill("demo");
  // The lambda runs while the arguments are being built, so the manifest is on disk before the
  // command gets the path.
  auto plugin = call("plugin_install_directory", {{"path", [&] {
                                                    write(data.path() / "p" / "plugin.json", kPluginJson);
                                                    return (data.path() / "p").string();
                                                  }()}});
  ASSERT_TRUE(plugin.ok()) << plugin.error().text();
  EXPECT_EQ(plugin->at("id"), "pkg-tool");
  EXPECT_TRUE(plugin->contains("capabilities"));  // a manifest, not a resource
  EXPECT_EQ(column("pkg-tool", "enabled"), "1");
  EXPECT_EQ(column("demo", "enabled"), "1");

  struct Case {
    const char* command;
    json args;
    std::string error;
  };
  // Switching and uninstalling tell a wrong kind from an unknown id, while skill_install reports a
  // plugin's id as not found.
  const Case cases[] = {
      {"skill_set_enabled", {{"skill_id", "pkg-tool"}, {"enabled", false}}, "Resource is not a skill: pkg-tool"},
      {"plugin_set_enabled", {{"plugin_id", "demo"}, {"enabled", false}}, "Resource is not a plugin: demo"},
      {"skill_set_enabled", {{"skill_id", "nope"}, {"enabled", false}}, "Skill not found: nope"},
      {"plugin_set_enabled", {{"plugin_id", "nope"}, {"enabled", true}}, "Plugin not found: nope"},
      {"skill_uninstall", {{"skill_id", "pkg-tool"}}, "Resource is not a skill: pkg-tool"},
      {"plugin_uninstall", {{"plugin_id", "demo"}}, "Resource is not a plugin: demo"},
      {"skill_uninstall", {{"skill_id", "nope"}}, "Skill not found: nope"},
      {"skill_install", {{"skill_id", "pkg-tool"}}, "Skill not found: pkg-tool"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.command, c.args), c.error) << c.command;
  // Both rows began at 1 and two of the cases ask for 0 on the wrong kind, so a command that wrote
  // before checking the kind would show here.
  EXPECT_EQ(column("pkg-tool", "enabled"), "1");
  EXPECT_EQ(column("demo", "enabled"), "1");
  EXPECT_TRUE(fs::exists(store() / "plugins" / "pkg-tool" / "plugin.json"));

  // A built-in skill is neither uninstalled nor overwritten by a local install.
  sql("UPDATE extension_resources SET source = 'builtIn' WHERE id = 'demo'");
  EXPECT_EQ(error_of("skill_uninstall", {{"skill_id", "demo"}}), "Built-in skills cannot be uninstalled");
  // This refusal leaves the skill enabled, unlike the uninstall of an external folder, which
  // switches it off.
  EXPECT_EQ(column("demo", "enabled"), "1");
  write(data.path() / "again" / "demo" / "skill.json", skill_json("demo", R"(,"tags":[])"));
  EXPECT_EQ(error_of("skill_upload", {{"path", (data.path() / "again" / "demo").string()}}),
            "Built-in skill demo cannot be overwritten by a local install");
  // This folder was never created; the answer is the one for a folder that lacks both files.
  EXPECT_EQ(error_of("skill_upload", {{"path", (data.path() / "empty").string()}}),
            "Skill directory missing skill.json and SKILL.md: " + (data.path() / "empty").string());

  // The right command still removes the plugin after all the refusals. The demo skill's row
  // remains, so the empty list also shows that plugin_list leaves skills out.
  auto gone = call("plugin_uninstall", {{"plugin_id", "pkg-tool"}});
  ASSERT_TRUE(gone.ok()) << gone.error().text();
  EXPECT_FALSE(fs::exists(store() / "plugins" / "pkg-tool"));
  auto listed = call("plugin_list");
  ASSERT_TRUE(listed.ok());
  EXPECT_TRUE(listed->empty());
}

TEST_F(SkillCommands, AnUninstallOutsideTheStoreSwitchesOffAndKeepsTheFolder) {
  // A skill folder under the home directory, outside store(), which is what makes it external.
  const fs::path external = data.path() / "home" / ".claude" / "skills" / "mine";
  write(external / "SKILL.md", "---\nname: mine\n---\n");
  services::LocalResourceRecord row;
  row.id = "mine";
  row.kind = "skill";
  row.name = "mine";
  row.storage_path = external.string();
  ASSERT_TRUE(rt.block_on(state.db->upsert_local_resource(row)).ok());
  // The row was written without setting enabled, so its starting value is checked first; otherwise
  // the 0 at the end would not prove that the uninstall changed it.
  ASSERT_EQ(column("mine", "enabled"), "1");

  // An error that still has an effect: the row is kept and switched off, and the folder is left
  // for the user to delete. A caller cannot take this failure to mean that nothing changed.
  EXPECT_EQ(error_of("skill_uninstall", {{"skill_id", "mine"}}),
            "RESOURCE_EXTERNAL_SOURCE: 该资源目录不由 Corvane 管理，已停用，请自行删除源目录");
  EXPECT_TRUE(fs::exists(external / "SKILL.md"));
  EXPECT_EQ(column("mine", "enabled"), "0");
}

TEST_F(SkillCommands, AMarketplaceSkillsUninstallDropsOnlyItsOwnInstallation) {
  upload_skill("pdf-tools");
  const std::string folder = (store() / "skills" / "pdf-tools").string();
  // The skill is installed locally first, so a real folder exists in the store, and only then is
  // its row marked as a marketplace one.
  sql("UPDATE extension_resources SET source = 'marketplace' WHERE id = 'pdf-tools'");
  // Its own row, an MCP installation at the same folder, and a skill installed elsewhere.
  const std::pair<const char*, std::string> rows[] = {
      {"own", "'skill', 'r1', '" + folder + "'"},
      {"mcp-same-folder", "'mcp', 'r2', '" + folder + "'"},
      {"skill-elsewhere", "'skill', 'r3', '" + folder + "-2'"},
  };
  // Each neighbour differs from the own row in the one thing that must save it: the kind, or the
  // path. The path ending in "pdf-tools-2" begins with the removed folder's full path, so matching
  // by prefix instead of equality would delete that row as well.
  for (const auto& [id, values] : rows)
    sql("INSERT INTO pellora_marketplace_installations (id, kind, repository_id, install_path, "
        "tfs_project, repository_name) VALUES ('" + std::string(id) + "', " + values + ", 'p', 'n')");

  auto removed = call("skill_uninstall", {{"skill_id", "pdf-tools"}});
  ASSERT_TRUE(removed.ok()) << removed.error().text();
  EXPECT_EQ(column("pellora_marketplace_installations", "own", "id"), "absent");
  EXPECT_EQ(column("pellora_marketplace_installations", "mcp-same-folder", "id"), "mcp-same-folder");
  EXPECT_EQ(column("pellora_marketplace_installations", "skill-elsewhere", "id"), "skill-elsewhere");
  EXPECT_EQ(column("pdf-tools", "id"), "absent");
}

TEST_F(SkillCommands, ArchivesInstallFromTheirPackageRootAndLeaveNoStagingBehind) {
  const fs::path zip = data.path() / "a" / "tool.zip";
  corvane::test::write_zip(zip, {{"pkg/plugin.json", kPluginJson}, {"pkg/lib/run.sh", "echo"}});
  auto plugin = call("plugin_install_archive", {{"path", zip.string()}});
  ASSERT_TRUE(plugin.ok()) << plugin.error().text();
  EXPECT_EQ(plugin->at("manifest").at("id"), "pkg-tool");
  EXPECT_EQ(plugin->at("format"), "zip");
  // The single top folder is dropped on install and replaced by the manifest's id: pkg/lib/run.sh
  // becomes plugins/pkg-tool/lib/run.sh.
  EXPECT_EQ(plugin->at("packageRootSummary"), "pkg");
  EXPECT_EQ(plugin->at("targetPathSummary"), "plugins/pkg-tool");
  EXPECT_TRUE(fs::exists(store() / "plugins" / "pkg-tool" / "lib" / "run.sh"));

  const fs::path tgz = data.path() / "a" / "notes.tgz";
  corvane::testing::write_tgz(tgz, {{"SKILL.md", "---\nname: notes\ndescription: My notes\n---\n"}});
  auto skill = call("skill_install_archive", {{"path", tgz.string()}});
  ASSERT_TRUE(skill.ok()) << skill.error().text();
  EXPECT_EQ(skill->at("kind"), "skill");
  // This archive has no skill.json and its SKILL.md lies at the top. The test does not fix the id,
  // so the folder is found through the one in the answer.
  EXPECT_TRUE(fs::exists(store() / "skills" / skill->at("id").get<std::string>() / "SKILL.md"));

  struct Case {
    const char* command;
    std::vector<corvane::test::ZipEntry> entries;
    std::string error;
  };
  // One refusal per entry, each with its own text. In the last, 0120777 is a Unix file mode:
  // 0120000 marks a symbolic link and 0777 gives its permissions, which turns "/etc" into the
  // link's target.
  const Case cases[] = {
      {"plugin_install_archive", {{"a/plugin.json", kPluginJson}, {"b/plugin.json", kPluginJson}},
       "Plugin archive contains multiple package roots"},
      {"plugin_install_archive", {{"pkg/plugin.json", kPluginJson}, {"README", "x"}},
       "Plugin archive contains entries outside package root"},
      // skill.json in two folders: the search by SKILL.md decides.
      {"skill_install_archive", {{"a/skill.json", skill_json("a")}, {"b/skill.json", skill_json("b")}},
       "Plugin archive does not contain SKILL.md"},
      {"skill_install_archive", {{"../up/SKILL.md", "x"}}, "Unsafe archive path: ../up/SKILL.md"},
      {"skill_install_archive", {{"s/SKILL.md", "x"}, {"s/link", "/etc", 0120777}}, "Unsafe archive link: s/link"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // The counter gives each case its own file, bad/1.zip to bad/5.zip, so no archive overwrites
    // another.
    const fs::path bad = data.path() / "bad" / (std::to_string(++n) + ".zip");
    corvane::test::write_zip(bad, c.entries);
    EXPECT_EQ(error_of(c.command, {{"path", bad.string()}}), c.error);
  }
  // The file does not exist yet, so opening it fails first. Once it is written below, the same
  // path gets as far as the format check and is refused there, so the two calls cannot be swapped.
  EXPECT_EQ(error_of("plugin_install_archive", {{"path", (data.path() / "a" / "x.rar").string()}}),
            "Failed to open plugin archive " + (data.path() / "a" / "x.rar").string());
  write(data.path() / "a" / "x.rar", "Rar!");
  EXPECT_EQ(error_of("plugin_install_archive", {{"path", (data.path() / "a" / "x.rar").string()}}),
            "Unsupported plugin archive format. Supported formats: .zip, .tar.gz, .tgz");
  // Every staging folder is gone, success or not; nothing of the archives landed beside it.
  EXPECT_TRUE(fs::is_empty(store() / "tmp"));
  EXPECT_FALSE(fs::exists(data.path() / "bad" / "up"));
  // Unpacked straight in store/tmp, "../up" would land here; unpacked one folder deeper it would
  // land in store/tmp, which the emptiness check covers.
  EXPECT_FALSE(fs::exists(store() / "up"));
}

TEST_F(SkillCommands, ArchiveBytesInstallAsTheirPathWouldAndLeaveNoFileBehind) {
  // The road of a page with only a file input: the bytes and the picked file's name.
  auto bytes_of = [](const fs::path& file) {
    // Binary mode passes the archive on unchanged; a file that cannot be opened would give an
    // empty string.
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  auto upload = [&](const char* command, const std::string& name, const std::string& bytes) {
    return call(command, {{"file_name", name}, {"data", base64_encode(bytes)}});
  };
  const fs::path zip = data.path() / "u" / "tool.zip";
  corvane::test::write_zip(zip, {{"pkg/plugin.json", kPluginJson}});
  // The ending is recognised whatever its case: "Tool.ZIP" is reported as format zip.
  auto plugin = upload("plugin_install_archive", "Tool.ZIP", bytes_of(zip));
  ASSERT_TRUE(plugin.ok()) << plugin.error().text();
  EXPECT_EQ(plugin->at("manifest").at("id"), "pkg-tool");
  EXPECT_EQ(plugin->at("format"), "zip");
  EXPECT_EQ(column("pkg-tool", "enabled"), "1");

  const fs::path tgz = data.path() / "u" / "notes.tgz";
  corvane::testing::write_tgz(tgz, {{"SKILL.md", "---\nname: notes\ndescription: My notes\n---\n"}});
  // The given name has directory parts and another ending than the file on disk, and the install
  // still succeeds, so a client's file name need not be a bare one.
  auto skill = upload("skill_install_archive", "../../notes.tar.gz", bytes_of(tgz));
  ASSERT_TRUE(skill.ok()) << skill.error().text();
  EXPECT_TRUE(fs::exists(store() / "skills" / skill->at("id").get<std::string>() / "SKILL.md"));

  const fs::path unsafe = data.path() / "u" / "unsafe.zip";
  corvane::test::write_zip(unsafe, {{"../up/SKILL.md", "x"}});
  struct Case {
    std::string name;
    std::string data;
    std::string error;
  };
  // The size case lies just over the limit: 16777216 / 3 * 4 + 8 is 22369628 characters in integer
  // arithmetic, which decode to 16777221 bytes, 5 more than 16 MiB. "A" is a valid base64
  // character, so the size and not the encoding is refused. The bad encoding case has a space and
  // an exclamation mark, neither in the alphabet.
  const Case cases[] = {
      {"unsafe.zip", base64_encode(bytes_of(unsafe)), "Unsafe archive path: ../up/SKILL.md"},
      // Without a known ending the installer refuses the format, as for a path.
      {"tool", base64_encode(bytes_of(zip)), "Unsupported plugin archive format. Supported formats: .zip, .tar.gz, .tgz"},
      {"tool.zip", "not base64!", "压缩包内容无法读取（不是有效的 base64）"},
      {"big.zip", std::string((16u << 20) / 3 * 4 + 8, 'A'), "压缩包超过 16 MiB，请改用路径安装"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(error_of("skill_install_archive", {{"file_name", c.name}, {"data", c.data}}), c.error) << c.name;
  // A missing key is reported by the argument check, with a text that names both the key and the
  // command.
  EXPECT_EQ(error_of("skill_install_archive", {{"data", "UEsFBg=="}}),
            "invalid args `file_name` for command `skill_install_archive`: command skill_install_archive "
            "missing required key file_name");

  auto temp = platform::private_temp_dir();
  ASSERT_TRUE(temp.ok()) << temp.error().text();
  // Runs after successes and refusals alike, so it covers the cleanup of both. Only files with the
  // upload prefix count; others may be in this folder.
  for (const auto& entry : fs::directory_iterator(*temp))
    EXPECT_FALSE(entry.path().filename().string().starts_with("archive-upload-")) << entry.path();
  EXPECT_TRUE(fs::is_empty(store() / "tmp"));
  EXPECT_FALSE(fs::exists(store() / "up"));
}

}  // namespace skill_commands_test
}  // namespace corvane::app
