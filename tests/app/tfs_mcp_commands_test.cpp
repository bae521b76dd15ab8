// The TFS MCP package commands as the dispatcher runs them: the package fetched from the
// loopback TFS stand-in (tests/peers/mock-tfs.mjs) as a zip built from the fixture package,
// its dependency installed by the real npm from the loopback registry
// (tests/peers/npm-registry.mjs), a fake npm first on PATH where a case needs npm to fail or
// hang, and a real database.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <future>
#include <thread>

#include "app/command_test_util.h"
#include "commands/extension_state.h"
#include "core/json_strict.h"
#include "core/source_dir.h"
#include "core/timeouts.h"
#include "platform/temp_files.h"
#include "services/db/credential_codec.h"
#include "services/extensions/project_skills.h"
#include "services/marketplace/marketplace_map.h"
#include "services/marketplace_install/mcp_config.h"
#include "services/packages/package_installs.h"
#include "services/packages/package_swap.h"
#include "services/tfs_client/config_row.h"
#include "services/tfs_client/repo_client.h"
#include "services/packages/repository_archive.h"
#include "services/tfs_mcp/installer.h"
#include "support/node_peer.h"
#include "support/recording_sink.h"
#include "support/zip_writer.h"

namespace corvane::app::test {
namespace tfs_mcp_commands {

using nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The token is saved encoded in the config row, and cases then search the raw database files for
// these exact bytes. It has to stay a string that nothing else would write there.
constexpr const char* kPat = "pellora-pat-7f3a9c";
constexpr const char* kRepo = "quenmark-tfs-2018-mcp";

// A file that is missing or cannot be opened reads as an empty string, with no exception. A
// comparison with "c1" then simply fails, but a check that two reads are equal needs a non-empty
// check beside it.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The fixture package as the repository's zip: everything under one wrapper folder, as a
// downloaded tree may come, plus a package-level .npmrc and whatever a case adds.
std::vector<corvane::test::ZipEntry> package_entries(const std::vector<corvane::test::ZipEntry>& extra = {}) {
  std::vector<corvane::test::ZipEntry> entries;
  const fs::path fixture = fs::path(corvane::source_dir()) / "tests" / "fixtures" / "tfs-mcp-package";
  for (const char* name : {"server.mjs", "package.json", "mcp.json"})
    entries.push_back({std::string("repo/") + name, slurp(fixture / name)});
  // This names another registry than the one the tests provide, so an install that honoured it
  // would not find its dependency there. The fake npm also exits with 9 when it sees the file.
  entries.push_back({"repo/.npmrc", "registry=http://127.0.0.1:9/\n"});
  for (auto e : extra) {
    // Names in extra are relative to the package root: {"V2", "second"} is packed as repo/V2. The
    // loop takes each entry by value, so the caller's list stays as it was.
    e.name = "repo/" + e.name;
    entries.push_back(std::move(e));
  }
  return entries;
}
// Writes the fixture package plus the extra entries to the given path. A case gives every variant
// its own file name, so an earlier zip can still be served.
void write_package_zip(const fs::path& zip, const std::vector<corvane::test::ZipEntry>& extra = {}) {
  corvane::test::write_zip(zip, package_entries(extra));
}

class TfsMcpCommands : public CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    // A fatal assertion only leaves the function it is in, so a failed base set-up returns here
    // normally. Without this check the lines below would work on a half-built state.
    if (HasFatalFailure()) return;
    // Each test gets its own time-out table, so a case that shortens a limit by name does not
    // affect the next one.
    state.timeouts = std::make_shared<Timeouts>();
    auto sink = std::make_unique<corvane::test::RecordingSink>();
    // The plain pointer is taken before ownership moves into the state. It stays usable only while
    // state.events holds this same sink.
    events = sink.get();
    state.events = std::move(sink);
    state.app_data_dir = data.path();
    state.resource_root = data.path() / "resources";
    state.project_skills = std::make_shared<services::extensions::ProjectSkillsState>();
    state.marketplace_map = std::make_shared<services::marketplace::MarketplaceMap>();
    fs::create_directories(data.path() / "home");
    std::ofstream(tfs_config()) << "{}";
    tfs = std::make_unique<corvane::test::NodePeer>(
        "mock-tfs.mjs", std::vector<std::string>{tfs_config().string(), tfs_log().string()});
    ASSERT_TRUE(tfs->running());
    zip1 = peers.path() / "c1.zip";
    write_package_zip(zip1);
    serve("c1", zip1);
    ASSERT_TRUE(rt.block_on(state.db->set_setting(std::string(services::tfs::kPelloraCollectionSetting),
                                                  tfs->base() + "/tfs/Pellora")).ok());
    services::tfs::TfsConfigRow row;
    row.server_url = tfs->base() + "/tfs";
    // The row holds the encoded token, as the table expects. Writing kPat itself here would break
    // the later search of the database files.
    row.encrypted_pat = state.db->credentials().encode(kPat);
    row.selected_collection = "Pellora";
    // The row is captured by copy, so the callback does not depend on this function's local
    // variable.
    Status saved = rt.block_on(state.db->run([row](services::db::Connection& c) {
      return services::tfs::write_tfs_config_row(c, row);
    }));
    ASSERT_TRUE(saved.ok()) << saved.error().text();
    // A fake npm first on PATH, doing what npm_config_fake_mode says ("block": until the file
    // npm_config_fake_release appears). It fails when the package's own .npmrc is still there.
    fs::create_directories(fake_bin.path());
    // The version probe is answered first and writes nothing, so a pid file means that a real
    // install call has started. The environment is saved before the mode is looked at, which makes
    // it readable after a failed run too. In "hang" mode exec replaces the shell, so the recorded
    // pid is that of the sleeping process itself. With no mode set the script succeeds without
    // installing anything.
    std::ofstream(fake_bin.path() / "npm")
        << "#!/bin/sh\n"
           "[ \"$1\" = \"--version\" ] && { echo 10.0.0; exit 0; }\n"
           "[ -e .npmrc ] && { echo 'npm ERR! the package .npmrc is still there' >&2; exit 9; }\n"
           "echo $$ > \"$npm_config_fake_pidfile\"\n"
           "env > \"$npm_config_fake_pidfile.env\"\n"
           "case \"$npm_config_fake_mode\" in fail) echo 'npm ERR! scripted' >&2; exit 1;; hang) exec sleep 30;;\n"
           "  block) while [ ! -e \"$npm_config_fake_release\" ]; do sleep 0.02; done;; esac\n"
           "exit 0\n";
    ::chmod((fake_bin.path() / "npm").c_str(), 0755);
  }

  fs::path tfs_config() const { return peers.path() / "tfs.json"; }
  // One JSON object per request. Cases also use the absence of such a log as proof that a server
  // was never contacted.
  fs::path tfs_log() const { return peers.path() / "tfs.jsonl"; }
  // The folder the package ends up in. Its work copy and backup are siblings with ".tmp" and
  // ".backup" added, which is why cases build those names by appending to this string.
  fs::path install_dir() const { return data.path() / "home" / ".corvane" / "mcp" / kRepo; }

  void serve(const std::string& commit, const fs::path& zip, json extra = json::object()) {
    json repo = {{"commits", {{"", {commit}}}}, {"zip", zip.string()}};
    repo.update(extra);
    std::ofstream(tfs_config()) << json{{"git", {{"MCP", {{kRepo, repo}}}}}}.dump();
  }
  // Before the first request there may be no log file; the stream then yields no lines and the
  // result is an empty list.
  std::vector<json> tfs_requests() const {
    std::vector<json> out;
    std::ifstream in(tfs_log());
    for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
    return out;
  }
  // Counts downloads only, so requests for commits do not disturb the number. Cases compare it
  // before and after a command, or poll it to learn that a download has begun.
  std::size_t zip_requests() const {
    std::size_t n = 0;
    for (const json& r : tfs_requests())
      if (r["path"].get<std::string>().find("$format=zip") != std::string::npos) ++n;
    return n;
  }
  // Runs a command through the same table the dispatcher uses and folds the outcome into one
  // string: the handler's own text, its JSON dumped, or "error: " and the message. A command with
  // no value answers "null". Some cases call this from a second thread while the main thread calls
  // it too.
  std::string text(std::string_view name, json args = json::object()) {
    const commands::CommandEntry* entry = commands::find_command(commands::command_table(), name);
    if (!entry) return "no such command";
    // Commands with a text handler give their answer as text already, so it is compared unparsed
    // and the order of its keys counts.
    if (entry->text_handler) {
      auto r = rt.block_on(entry->text_handler(state, commands::CommandContext{"main"}, args));
      return r ? r->text : "error: " + r.error().text();
    }
    auto r = rt.block_on(entry->handler(state, commands::CommandContext{"main"}, args));
    return r ? r->dump() : "error: " + r.error().text();
  }
  // The progress steps in the order they were sent, since the last events->clear() or the start of
  // the test.
  std::vector<std::string> steps() {
    std::vector<std::string> out;
    for (const json& p : events->payloads("tfs_mcp_progress")) out.push_back(p["step"].get<std::string>());
    return out;
  }
  std::string sql_text(const std::string& q) {
    auto v = rt.block_on(state.db->run([q](services::db::Connection& c) -> Result<std::string> {
      auto r = c.query_row<std::string>(q, {}, [](const services::db::Row& row) {
        return row.is_null(0) ? Result<std::string>(std::string("<null>")) : row.text(0);
      });
      if (!r) return std::move(r).error();
      return r->value_or("<none>");
    }));
    return v ? *v : "error: " + v.error().text();
  }
  // What the runs left in the private temporary folder.
  std::vector<std::string> temp_leftovers() {
    std::vector<std::string> out;
    auto dir = platform::private_temp_dir();
    if (!dir) return {"no temp dir"};
    // With an error code the iterator of a missing folder is simply empty instead of throwing. A
    // run that never created a folder therefore counts as having left nothing.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(*dir, ec)) {
      const std::string name = e.path().filename().string();
      // Only the two prefixes of the install code are counted, so other files in the private
      // folder do not fail a case.
      if (name.starts_with("repo-archive-") || name.starts_with("tfs-mcp-")) out.push_back(name);
    }
    // The marketplace stages below Corvane's own folder.
    for (const auto& e : fs::directory_iterator(data.path() / "home" / ".corvane" / ".claude" / "tmp", ec))
      out.push_back(e.path().filename().string());
    return out;
  }

  corvane::test::TempDir peers;
  corvane::test::TempDir runtime_dir;
  // The runtime folder is fresh for each test, so a file left by one test cannot show up in
  // another.
  corvane::test::ScopedEnv runtime_env{"XDG_RUNTIME_DIR", runtime_dir.path().string()};
  corvane::test::TempDir fake_bin;
  corvane::test::ScopedEnv pidfile_env{"npm_config_fake_pidfile", (peers.path() / "npm.pid").string()};
  std::unique_ptr<corvane::test::NodePeer> tfs;
  // Not owned; the sink belongs to state.events.
  corvane::test::RecordingSink* events = nullptr;
  fs::path zip1;
};

// Follows one package through its whole life with the real npm: absent, installed, already
// current, installed again, out of date and deleted. Each stage builds on the one before, so the
// blocks cannot be reordered.
TEST_F(TfsMcpCommands, InstallsWithTheRealNpmRegistersReferencesReinstallsAndDeletes) {
  corvane::test::NodePeer registry(
      "npm-registry.mjs", {(peers.path() / "npm.jsonl").string(),
                           (fs::path(corvane::source_dir()) / "tests" / "fixtures" / "npm-fixture-dep").string()});
  ASSERT_TRUE(registry.running());
  // npm reads npm_config_ variables as settings. Registry and cache both point at test resources,
  // so neither the network nor the user's own cache decides the result.
  corvane::test::ScopedEnv npm_registry{"npm_config_registry", registry.base() + "/"};
  corvane::test::ScopedEnv npm_cache{"npm_config_cache", (peers.path() / "npm-cache").string()};
  std::ofstream(data.path() / "home" / ".npmrc") << "registry=" << registry.base() << "/\n";

  // With nothing installed, a known remote commit already counts as an available update: the local
  // commit is null and the remote one is "c1".
  EXPECT_EQ(text("tfs_mcp_status"),
            R"({"installed":false,"commitSha":null,"remoteSha":"c1","updateAvailable":true,"lastUpdatedAt":null,"updating":false})");

  EXPECT_EQ(text("tfs_mcp_update"), R"({"success":true,"changed":true,"commitSha":"c1","message":"Updated successfully"})");
  // Registration comes after the npm step, so a failing npm leaves no new row in mcp_servers. The
  // failure test relies on this order.
  EXPECT_EQ(steps(), (std::vector<std::string>{"fetching", "downloading", "extracting", "installing", "npm_install",
                                               "registering", "done"}));
  // Compared as raw text on purpose. Parsed objects would be equal whatever the order of their
  // keys, while this also fixes that step comes before message.
  EXPECT_EQ(events->texts().back().second, R"({"step":"done","message":"更新完成"})");
  const fs::path dir = install_dir();
  // The marker holds the commit and nothing else. An added line end would make it differ from the
  // remote commit.
  EXPECT_EQ(slurp(dir / ".commit-sha"), "c1");
  // Shows that npm really fetched the dependency; the fake npm would leave no node_modules.
  EXPECT_TRUE(fs::exists(dir / "node_modules" / "corvane-fixture-dep" / "package.json"));
  // The dependency's postinstall never ran, and the package's own npm configuration was gone first.
  EXPECT_FALSE(fs::exists(dir / "POSTINSTALL_RAN"));
  EXPECT_FALSE(fs::exists(dir / "node_modules" / "corvane-fixture-dep" / "POSTINSTALL_RAN"));
  EXPECT_FALSE(fs::exists(dir / ".npmrc"));
  EXPECT_FALSE(fs::exists(dir.string() + ".tmp"));
  EXPECT_FALSE(fs::exists(dir.string() + ".backup"));

  // The registration holds references, never the token, and runs the package's own server.
  const json spec = json::parse(sql_text("SELECT spec_json FROM mcp_servers WHERE id = 'quenmark-tfs-2018'"));
  const json& server = spec["mcpServers"]["quenmark-tfs-2018"];
  EXPECT_EQ(server["env"]["TFS_PAT"], "${TFS_KEY}");
  EXPECT_EQ(server["env"]["TFS_DEFAULT_COLLECTION"], "${TFS_DEFAULT_COLLECTION}");
  // The argument is the absolute path inside the final folder. A path into the ".tmp" work copy
  // would be dead after the swap.
  EXPECT_EQ(server["args"], json::array({(dir / "server.mjs").string()}));
  EXPECT_EQ(server["cwd"], dir.string());
  EXPECT_EQ(sql_text("SELECT source || ':' || enabled FROM mcp_servers WHERE id = 'quenmark-tfs-2018'"), "tfsBuiltin:1");
  // Moves the write-ahead log into the main database file and empties the log, so the search below
  // sees the pages as they are stored.
  ASSERT_TRUE(rt.block_on(state.db->run([](services::db::Connection& c) { return c.execute_batch("PRAGMA wal_checkpoint(TRUNCATE)"); })).ok());
  // The prefix also takes in SQLite's side files, such as the one ending in "-wal".
  for (const auto& e : fs::directory_iterator(data.path()))
    if (e.path().filename().string().starts_with("corvane.db"))
      EXPECT_EQ(slurp(e.path()).find(kPat), std::string::npos) << e.path();

  // The registry's own refresh reads the package through the same reader: the same spec.
  const std::string registered = sql_text("SELECT spec_json FROM mcp_servers WHERE id = 'quenmark-tfs-2018'");
  // The stored text has to come out identical. If refresh and installer read the package
  // differently, the spec would change on each refresh after an install.
  auto refreshed = rt.block_on(commands::run_resource_refresh(state, true));
  ASSERT_TRUE(refreshed.ok()) << refreshed.error().text();
  EXPECT_EQ(sql_text("SELECT spec_json FROM mcp_servers WHERE id = 'quenmark-tfs-2018'"), registered);

  // Current: only "fetching" and "done", nothing downloaded.
  events->clear();
  // Taken before the second update. An equal count afterwards proves that comparing commits was
  // enough and no archive was fetched.
  const std::size_t zips = zip_requests();
  EXPECT_EQ(text("tfs_mcp_update"), R"({"success":true,"changed":false,"commitSha":"c1","message":"Already up to date"})");
  EXPECT_EQ(steps(), (std::vector<std::string>{"fetching", "done"}));
  EXPECT_EQ(events->payloads("tfs_mcp_progress").back()["message"], "已是最新版本");
  EXPECT_EQ(zip_requests(), zips);

  // A marker with a line end is another commit: installed again, the user's switch kept.
  sql("UPDATE mcp_servers SET enabled = 0 WHERE id = 'quenmark-tfs-2018'");
  // The marker is compared byte for byte: "c1\n" is not "c1", so the package counts as outdated
  // and the full install runs, which also rewrites the marker cleanly.
  std::ofstream(dir / ".commit-sha") << "c1\n";
  EXPECT_EQ(text("tfs_mcp_update"), R"({"success":true,"changed":true,"commitSha":"c1","message":"Updated successfully"})");
  EXPECT_EQ(slurp(dir / ".commit-sha"), "c1");
  // The registration is rewritten by the reinstall, but the enabled column keeps the 0 set above
  // and does not fall back to the 1 of a first install.
  EXPECT_EQ(sql_text("SELECT CAST(enabled AS TEXT) FROM mcp_servers WHERE id = 'quenmark-tfs-2018'"), "0");

  // The archive is the same and only the commit changes, so the status is shown to depend on the
  // commit alone.
  serve("c2", zip1);
  EXPECT_EQ(json::parse(text("tfs_mcp_status"))["updateAvailable"], true);

  // Delete: the folder goes, the registration stays.
  EXPECT_EQ(text("tfs_mcp_delete"), "null");
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_EQ(sql_text("SELECT CAST(COUNT(*) AS TEXT) FROM mcp_servers WHERE id = 'quenmark-tfs-2018'"), "1");
  EXPECT_EQ(json::parse(text("tfs_mcp_status"))["installed"], false);
  // The list says why the kept registration reaches no session.
  auto listed = call("mcp_server_list");
  ASSERT_TRUE(listed.ok()) << listed.error().text();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0]["runtime"]["error"]["message"], "已安装资源路径不可用");
  EXPECT_EQ(temp_leftovers(), std::vector<std::string>{});
}

// Goes through failures of npm, of the download and of the environment. After each one the folder
// must be as it was before the attempt: absent if nothing was installed, otherwise still at commit
// "c1".
TEST_F(TfsMcpCommands, FailuresRollBackAndLeaveNothingBehind) {
  // The fake is put in front and the rest of PATH kept, because the script itself needs tools such
  // as sleep and env.
  corvane::test::ScopedEnv path_env{"PATH", fake_bin.path().string() + ":" + std::getenv("PATH")};
  // npm runs a downloaded package's code: nothing of Corvane's own configuration reaches it.
  corvane::test::ScopedEnv secret{"CORVANE_PROVISION_CLIENT_SECRET", "provision-s3cret"};
  corvane::test::ScopedEnv report{"TOKEN_REPORTING_ENDPOINT", "https://report.example/token"};
  {
    // The variable ends with its block, so the next update runs with a fake npm that succeeds.
    corvane::test::ScopedEnv mode{"npm_config_fake_mode", "fail"};
    EXPECT_EQ(text("tfs_mcp_update"), "error: npm install failed, installation rolled back");
    EXPECT_FALSE(fs::exists(install_dir()));
    // The failure came before the registering step, so the table is still empty.
    EXPECT_EQ(sql_text("SELECT CAST(COUNT(*) AS TEXT) FROM mcp_servers"), "0");
  }
  EXPECT_EQ(text("tfs_mcp_update"), R"({"success":true,"changed":true,"commitSha":"c1","message":"Updated successfully"})");
  // Each fake install call overwrites this file, so it now shows the environment of the successful
  // run just above.
  const std::string npm_env = slurp(peers.path() / "npm.pid.env");
  // Proves that the environment was really recorded. Without it the two absence checks below would
  // also pass on an empty file.
  EXPECT_NE(npm_env.find("PATH="), std::string::npos) << npm_env;
  EXPECT_EQ(npm_env.find("provision-s3cret"), std::string::npos) << npm_env;
  EXPECT_EQ(npm_env.find("TOKEN_REPORTING_ENDPOINT"), std::string::npos) << npm_env;

  // An update whose npm fails brings the installed tree back.
  const fs::path zip2 = peers.path() / "c2.zip";
  // V2 exists only in the second tree. Its presence or absence later tells which of the two trees
  // is in the folder.
  write_package_zip(zip2, {{"V2", "second"}});
  serve("c2", zip2);
  {
    corvane::test::ScopedEnv mode{"npm_config_fake_mode", "fail"};
    EXPECT_EQ(text("tfs_mcp_update"), "error: npm install failed, installation rolled back");
  }
  // Marker and files are checked together, since a half-finished rollback could restore one
  // without the other.
  EXPECT_EQ(slurp(install_dir() / ".commit-sha"), "c1");
  EXPECT_TRUE(fs::exists(install_dir() / "server.mjs"));
  EXPECT_FALSE(fs::exists(install_dir() / "V2"));
  EXPECT_FALSE(fs::exists(install_dir().string() + ".backup"));

  // A refused download leaves the installed copy as it was.
  serve("c2", zip2, {{"zipStatus", 500}});
  EXPECT_EQ(text("tfs_mcp_update"), "error: Failed to download repo zip: status 500 Internal Server Error");
  EXPECT_EQ(slurp(install_dir() / ".commit-sha"), "c1");

  // A hanging npm is ended with its process group within the (shortened) time-out.
  serve("c2", zip2);
  // The limit is looked up by name when npm runs, so lowering it here affects the next update in
  // this test.
  state.timeouts->set(std::string(services::packages::kNpmInstallTimeoutName), 400ms);
  {
    corvane::test::ScopedEnv mode{"npm_config_fake_mode", "hang"};
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(text("tfs_mcp_update"), "error: npm install failed, installation rolled back");
    // The fake sleeps for 30 seconds. Staying below 10 shows that the time-out ended the run, not
    // the sleep finishing by itself, and still leaves a slow machine plenty of room beyond 400 ms.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  }
  // Thanks to exec in the script, this pid is the sleeping process and not a shell that has
  // already gone.
  const int npm_pid = std::stoi(slurp(peers.path() / "npm.pid"));
  // Signal 0 sends nothing and only asks whether the process exists. An ended child that nobody
  // has waited for still exists, so a non-zero result means it was ended and collected.
  EXPECT_NE(::kill(npm_pid, 0), 0) << "the hanging npm is still running";
  EXPECT_EQ(state.package_installs->running_groups(), 0u);
  // The failed run must also give up its claim; otherwise later updates would be refused as
  // already in progress.
  EXPECT_EQ(json::parse(text("tfs_mcp_status"))["updating"], false);
  EXPECT_EQ(slurp(install_dir() / ".commit-sha"), "c1");

  // Without npm and without node_modules the new files go and the text says why.
  fs::remove_all(install_dir());
  {
    // An empty folder is the whole PATH here, so no npm of the machine can be found either.
    corvane::test::TempDir empty;
    corvane::test::ScopedEnv no_npm{"PATH", empty.path().string()};
    EXPECT_EQ(text("tfs_mcp_update"), "error: npm not found and node_modules missing. Please install Node.js");
  }
  EXPECT_FALSE(fs::exists(install_dir()));
  EXPECT_EQ(temp_leftovers(), std::vector<std::string>{});
}

// Each bad archive is offered as an update over a good install, so one run shows both that it is
// refused and that the working copy is untouched.
TEST_F(TfsMcpCommands, AnUnsafeArchiveIsRefusedWithNothingLeftAndTheInstalledCopyKept) {
  corvane::test::ScopedEnv path_env{"PATH", fake_bin.path().string() + ":" + std::getenv("PATH")};
  // Fatal on failure, because the loop below means nothing without an installed "c1" to protect.
  ASSERT_EQ(text("tfs_mcp_update"), R"({"success":true,"changed":true,"commitSha":"c1","message":"Updated successfully"})");
  using corvane::test::ZipEntry;
  struct Case {
    ZipEntry entry;
    std::string refusal;
  };
  // The fields after name and content are Unix mode, flags and compression method. Each row
  // changes just one property, so each refusal has one cause: for example, mode 0120777 makes the
  // entry a symbolic link and flag 0x1 marks it as encrypted.
  const std::vector<Case> cases = {
      {{"../escape.txt", "x"}, "Unsafe archive path: repo/../escape.txt"},
      {{"/abs.txt", "x"}, "Unsafe archive path: /abs.txt"},
      {{"link", "../../outside", 0120777}, "Unsafe archive link: repo/link"},
      {{"sealed.txt", "x", 0100644, 0x1}, "Encrypted archive entries are not supported: repo/sealed.txt"},
      {{"big.bin", "x", 0100644, 0, 9}, "Unsupported zip compression method 9 (Deflate64): repo/big.bin"},
      {{"tty", "", 0020644}, "Unsupported archive entry type: repo/tty"},
  };
  int n = 0;
  for (const Case& c : cases) {
    const fs::path zip = peers.path() / ("bad-" + std::to_string(++n) + ".zip");
    // A harmless changed server.mjs comes first. If entries were unpacked straight into the
    // installed folder, it would already read "// v2" when the second entry is refused.
    std::vector<ZipEntry> entries = {{"repo/server.mjs", "// v2"}, c.entry};
    // Under the wrapper folder, as the rest of the tree; an absolute name stays absolute.
    if (!entries[1].name.starts_with("/")) entries[1].name = "repo/" + entries[1].name;
    corvane::test::write_zip(zip, entries);
    serve("c2", zip);
    const std::string answer = text("tfs_mcp_update");
    // Searching backwards from position 0 can only match at the start, so this is a prefix test.
    // The answer may go on after the expected text.
    EXPECT_EQ(answer.rfind("error: " + c.refusal, 0), 0u) << answer;
    EXPECT_EQ(slurp(install_dir() / ".commit-sha"), "c1") << c.refusal;
    EXPECT_NE(slurp(install_dir() / "server.mjs"), "// v2") << c.refusal;
    EXPECT_EQ(temp_leftovers(), std::vector<std::string>{}) << c.refusal;
  }
  EXPECT_FALSE(fs::exists(peers.path() / "escape.txt"));

  // An archive over the cap is refused while it streams, and its file goes.
  auto big = rt.block_on(services::packages::download_repository_zip(
      services::tfs::TfsHttp{state.http(), *state.timeouts},
      services::packages::repository_zip_url(tfs->base() + "/tfs/Pellora", "MCP", kRepo, "master"), kPat, 64));
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().text(), "Repository archive too large");
  EXPECT_EQ(temp_leftovers(), std::vector<std::string>{});
}

// A download that does not finish keeps the first update busy while status, a second update and a
// delete are tried from the main thread.
TEST_F(TfsMcpCommands, OneUpdateAtATimeAndNoDeleteUnderIt) {
  corvane::test::ScopedEnv path_env{"PATH", fake_bin.path().string() + ":" + std::getenv("PATH")};
  serve("c1", zip1, {{"zipHang", true}});
  // Long enough for the three calls below to arrive while the first update is still running, and
  // short enough for that update to end by itself.
  state.timeouts->set(std::string(services::packages::kArchiveIdleName), 1500ms);
  // The explicit launch policy forces a thread. With a deferred call nothing would run until
  // get(), and the wait below would reach its deadline.
  auto first = std::async(std::launch::async, [this] { return text("tfs_mcp_update"); });
  // A deadline instead of an endless wait: if no download ever starts, the expectations below fail
  // and the test still ends.
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (zip_requests() == 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(json::parse(text("tfs_mcp_status"))["updating"], true);
  EXPECT_EQ(text("tfs_mcp_update"), "error: Update already in progress");
  EXPECT_EQ(text("tfs_mcp_delete"), "error: Update already in progress");
  // Waits for the first update to finish, so the checks below see the state after its clean-up.
  const std::string ended = first.get();
  EXPECT_NE(ended.find("timed out"), std::string::npos) << ended;
  EXPECT_EQ(json::parse(text("tfs_mcp_status"))["updating"], false);
  EXPECT_EQ(temp_leftovers(), std::vector<std::string>{});
}

// Works through the conditions an update needs: a collection, a collection on the saved server,
// and a token. Both the panel and the marketplace commands must refuse with the same text, and no
// server may see a request.
TEST_F(TfsMcpCommands, NothingIsAskedWithoutTheCollectionOrOfAnotherServer) {
  sql("DELETE FROM settings WHERE key = 'tfs.pelloraCollectionUrl'");
  EXPECT_EQ(text("tfs_mcp_update"), "error: Pellora collection URL is not configured");
  const json install_args = {{"kind", "mcp"}, {"repository_id", kRepo}};
  EXPECT_EQ(text("pellora_marketplace_install", install_args), "error: Pellora collection URL is not configured");
  // Status is still answered without a collection; only the remote commit is unknown.
  EXPECT_EQ(json::parse(text("tfs_mcp_status"))["remoteSha"], nullptr);
  EXPECT_TRUE(tfs_requests().empty());

  // A collection elsewhere than the saved server never receives the token.
  corvane::test::TempDir other_dir;
  std::ofstream(other_dir.path() / "tfs.json") << "{}";
  corvane::test::NodePeer other("mock-tfs.mjs", {(other_dir.path() / "tfs.json").string(),
                                                 (other_dir.path() / "log.jsonl").string()});
  ASSERT_TRUE(other.running());
  ASSERT_TRUE(call("settings_set", {{"key", "tfs.pelloraCollectionUrl"}, {"value", other.base() + "/tfs/Pellora/"}}).ok());
  // Saving normalises the address: the final slash given above is gone from the stored value.
  EXPECT_EQ(sql_text("SELECT value FROM settings WHERE key = 'tfs.pelloraCollectionUrl'"), other.base() + "/tfs/Pellora");
  EXPECT_EQ(text("tfs_mcp_update"), "error: The Pellora collection must be on the saved TFS server");
  EXPECT_EQ(text("pellora_marketplace_reinstall", install_args),
            "error: The Pellora collection must be on the saved TFS server");
  // Neither refused command made even one request there, so the token cannot have been sent along
  // with one.
  EXPECT_FALSE(fs::exists(other_dir.path() / "log.jsonl"));
  // An address that carries a user name is turned down when it is saved, before any command could
  // use it.
  EXPECT_FALSE(call("settings_set", {{"key", "tfs.pelloraCollectionUrl"}, {"value", "https://u@h/tfs"}}).ok());

  // No token: refused before any request or event.
  sql("UPDATE tfs_config SET encrypted_pat = ''");
  // The collection is put back on the saved server. The earlier checks now pass, and the missing
  // token is the only reason left to refuse.
  ASSERT_TRUE(call("settings_set", {{"key", "tfs.pelloraCollectionUrl"}, {"value", tfs->base() + "/tfs/Pellora"}}).ok());
  EXPECT_EQ(text("tfs_mcp_update"), "error: TFS PAT not configured");
  EXPECT_EQ(text("pellora_marketplace_update", install_args), "error: TFS PAT not configured");
  // The events were never cleared in this test, so this covers the earlier refusals as well.
  EXPECT_TRUE(events->payloads("tfs_mcp_progress").empty());
  EXPECT_TRUE(tfs_requests().empty());
}


// The marketplace's install road over the same stand-in: an MCP package whose configuration is
// a root JSON file with a Windows path and the token's placeholder, and a skill.
class MarketplaceInstall : public TfsMcpCommands {
 protected:
  void SetUp() override {
    TfsMcpCommands::SetUp();
    if (HasFatalFailure()) return;
    const fs::path fixture = fs::path(corvane::source_dir()) / "tests" / "fixtures" / "tfs-mcp-package";
    weather = peers.path() / "weather-src";
    // The inner folder is the wrapper of the package, so archive names look like
    // weather/server.mjs. Files added to this source later are part of the next download.
    fs::create_directories(weather / "weather");
    for (const char* name : {"server.mjs", "package.json"}) fs::copy_file(fixture / name, weather / "weather" / name);
    // In the raw string the doubled backslashes are JSON escapes, so the parsed argument is
    // C:\work\weather\server.mjs. The install has to turn it into a path in its own folder.
    std::ofstream(weather / "weather" / "mcp.config.json") << R"({"mcpServers":{"weather-tools":{"command":"node",
        "args":["C:\\work\\weather\\server.mjs"],"env":{"TFS_PAT":"<TFS token>","TFS_DEFAULT_COLLECTION":"<c>"}}}})";
    std::ofstream(weather / "weather" / ".npmrc") << "registry=http://127.0.0.1:9/\n";
    writer = peers.path() / "writer-src";
    fs::create_directories(writer / "code-writer");
    std::ofstream(writer / "code-writer" / "SKILL.md") << "---\nname: code-writer\ndescription: 写代码\n---\n# W\n";
    // The repository name, the id and the server key all differ. The item is named after the id,
    // pellora:mcp:m-weather, while the folder follows the repository name with the blank turned
    // into a dash.
    git["MCP"]["weather tools"] = {{"id", "m-weather"}, {"commits", {{"master", {"c1"}}}}, {"zipDir", weather.string()}};
    git["Skill"]["writer"] = {{"id", "s-writer"}, {"commits", {{"master", {"s1"}}}}, {"zipDir", writer.string()}};
    git["MCP"][kRepo] = {{"id", "m-tfs"}, {"commits", {{"", {"c1"}}, {"master", {"c1"}}}}, {"zip", zip1.string()}};
    publish();
  }
  // Changes to the git member have no effect until this writes them out. The inherited serve()
  // would replace all three repositories with its single one, so cases of this class change git
  // and publish instead.
  void publish() { std::ofstream(tfs_config()) << json{{"git", git}}.dump(); }
  // On success this returns the parsed object. An "error: ..." answer is not valid JSON and comes
  // back as a JSON string, so callers check is_object() before reading fields and compare failures
  // with json("error: ...").
  json act(std::string_view command, std::string kind, std::string repo) {
    const std::string answer = text(command, {{"kind", kind}, {"repository_id", repo}});
    auto parsed = parse_json_strict(answer);
    return parsed ? *parsed : json(answer);
  }
  // Matches the text of the request path. The marketplace asks for archives by repository id, so
  // callers pass "m-weather" and not the name.
  std::size_t zips_of(std::string_view repo) const {
    std::size_t n = 0;
    for (const json& r : tfs_requests()) {
      const std::string path = r["path"].get<std::string>();
      if (path.find("$format=zip") != std::string::npos && path.find(repo) != std::string::npos) ++n;
    }
    return n;
  }
  fs::path mcp_dir(std::string_view name) const { return data.path() / "home" / ".corvane" / "mcp" / name; }

  fs::path weather, writer;
  json git = json::object();
};

// Takes one item from first install through an unchanged update, a reinstall, a failed update and
// a good one, and finally a repair of its stored spec. Later counts and switches depend on the
// earlier steps.
TEST_F(MarketplaceInstall, AnMcpItemInstallsSwitchedOffWithReferencesThenIsUpToDateReinstallsAndUpdates) {
  corvane::test::ScopedEnv path_env{"PATH", fake_bin.path().string() + ":" + std::getenv("PATH")};
  // Asked for by repository name here and by id further on; the commands accept both.
  const json first = act("pellora_marketplace_install", "mcp", "weather tools");
  ASSERT_TRUE(first.is_object()) << first;
  EXPECT_EQ(first["changed"], true);
  EXPECT_EQ(first["message"], "Installed successfully");
  EXPECT_EQ(first["item"]["id"], "pellora:mcp:m-weather");
  EXPECT_EQ(first["item"]["installed"], true);
  EXPECT_EQ(first["item"]["localCommit"], "c1");
  EXPECT_EQ(first["item"]["remoteCommit"], "c1");
  EXPECT_EQ(first["item"]["updateAvailable"], false);
  const fs::path dir = mcp_dir("weather-tools");
  EXPECT_EQ(first["item"]["installPath"], dir.string());
  EXPECT_EQ(slurp(dir / ".commit-sha"), "c1");
  EXPECT_FALSE(fs::exists(dir / ".npmrc"));
  EXPECT_FALSE(fs::exists(mcp_dir("weather-tools.tmp")));
  EXPECT_FALSE(fs::exists(mcp_dir("weather-tools.backup")));

  // Stored switched off, the Windows path pointed at the package's file, the token a reference.
  EXPECT_EQ(sql_text("SELECT source || ' ' || enabled FROM mcp_servers WHERE id = 'weather-tools'"), "marketplace 0");
  const json spec = json::parse(sql_text("SELECT spec_json FROM mcp_servers WHERE id = 'weather-tools'"));
  const json& server = spec["mcpServers"]["weather-tools"];
  EXPECT_EQ(server["args"], json({(dir / "server.mjs").string()}));
  EXPECT_EQ(server["env"]["TFS_PAT"], "${TFS_KEY}");
  EXPECT_EQ(server["env"]["TFS_DEFAULT_COLLECTION"], "${TFS_DEFAULT_COLLECTION}");
  EXPECT_EQ(sql_text("SELECT mcp_server_ids_json || ' ' || local_commit FROM pellora_marketplace_installations"),
            R"(["weather-tools"] c1)");
  // There was no checkpoint before this, so recent writes may be only in the write-ahead log. Both
  // files are read for that reason.
  const std::string db_bytes = slurp(data.path() / "corvane.db") + slurp(data.path() / "corvane.db-wal");
  EXPECT_EQ(db_bytes.find(kPat), std::string::npos);

  // At the same commit: nothing downloaded; reinstall downloads again.
  const json again = act("pellora_marketplace_update", "mcp", "m-weather");
  EXPECT_EQ(again["changed"], false);
  EXPECT_EQ(again["message"], "Already up to date");
  // The one download is the first install. The update in between compared commits and stopped
  // there; the reinstall below raises the count to 2 although the commit is the same.
  EXPECT_EQ(zips_of("m-weather"), 1u);
  EXPECT_EQ(act("pellora_marketplace_reinstall", "mcp", "m-weather")["message"], "Installed successfully");
  EXPECT_EQ(zips_of("m-weather"), 2u);
  // The user's switch survives a reinstall.
  sql("UPDATE mcp_servers SET enabled = 1 WHERE id = 'weather-tools'");

  // The stand-in advances: an update installs the new commit; a failing npm puts the old tree back.
  git["MCP"]["weather tools"]["commits"]["master"] = {"c2"};
  publish();
  // Written into the source folder, so it arrives with the archive of "c2" and marks the new tree.
  std::ofstream(weather / "weather" / "V2") << "second";
  {
    corvane::test::ScopedEnv mode{"npm_config_fake_mode", "fail"};
    EXPECT_EQ(act("pellora_marketplace_update", "mcp", "m-weather"), json("error: npm install --production failed"));
  }
  EXPECT_EQ(slurp(dir / ".commit-sha"), "c1");
  EXPECT_FALSE(fs::exists(dir / "V2"));
  // The failure is stored beside the old commit and does not replace it, so the item still counts
  // as installed at "c1".
  EXPECT_EQ(sql_text("SELECT local_commit || ' ' || last_error FROM pellora_marketplace_installations"),
            "c1 npm install --production failed");
  const json updated = act("pellora_marketplace_update", "mcp", "m-weather");
  EXPECT_EQ(updated["item"]["localCommit"], "c2");
  // The successful update removes the stored message of the failed attempt.
  EXPECT_EQ(updated["item"]["lastError"], nullptr);
  EXPECT_TRUE(fs::exists(dir / "V2"));
  EXPECT_EQ(sql_text("SELECT CAST(enabled AS TEXT) FROM mcp_servers WHERE id = 'weather-tools'"), "1");

  // The reload's refresh rewrites a spec that points elsewhere once, then writes nothing.
  sql("UPDATE mcp_servers SET spec_json = '{\"mcpServers\":{\"weather-tools\":{\"command\":\"node\","
      "\"args\":[\"D:\\\\old\\\\weather\\\\server.mjs\"]}}}', reload_required = 0 WHERE id = 'weather-tools'");
  // The spec was just pointed at an old drive and reload_required set to 0. A true result and a 1
  // in that column can therefore only come from this call.
  auto synced = rt.block_on(services::marketplace::sync_marketplace_mcp_specs(*state.db));
  ASSERT_TRUE(synced.ok()) << synced.error().text();
  EXPECT_TRUE(*synced);
  EXPECT_EQ(json::parse(sql_text("SELECT spec_json FROM mcp_servers WHERE id = 'weather-tools'"))["mcpServers"]
                ["weather-tools"]["args"],
            json({(dir / "server.mjs").string()}));
  EXPECT_EQ(sql_text("SELECT CAST(reload_required AS TEXT) FROM mcp_servers WHERE id = 'weather-tools'"), "1");
  // The repaired text is kept so that the reload below can be shown to leave it exactly as it is.
  const std::string stamp = sql_text("SELECT spec_json FROM mcp_servers WHERE id = 'weather-tools'");
  EXPECT_EQ(text("extension_runtime_reload"), "null");
  EXPECT_EQ(sql_text("SELECT spec_json FROM mcp_servers WHERE id = 'weather-tools'"), stamp);
  auto second = rt.block_on(services::marketplace::sync_marketplace_mcp_specs(*state.db));
  ASSERT_TRUE(second.ok());
  // False means nothing was written: once the paths are right, repeating the repair does not ask
  // for another reload.
  EXPECT_FALSE(*second);
  EXPECT_EQ(temp_leftovers(), std::vector<std::string>{});
}

// Skills need no npm, so no fake is put on PATH. The second half makes a download fail and follows
// the error from the answer to the stored item and away again.
TEST_F(MarketplaceInstall, ASkillInstallsSwitchedOnAndFailuresAreRecordedOnTheItem) {
  const json skill = act("pellora_marketplace_install", "skill", "writer");
  ASSERT_TRUE(skill.is_object()) << skill;
  EXPECT_EQ(skill["item"]["id"], "pellora:skill:s-writer");
  EXPECT_EQ(skill["item"]["installed"], true);
  EXPECT_EQ(skill["item"]["description"], "写代码");
  // The folder is named code-writer after the skill, not writer after the repository.
  const fs::path folder = data.path() / "home" / ".corvane" / ".claude" / "skills" / "code-writer";
  EXPECT_EQ(skill["item"]["installPath"], folder.string());
  EXPECT_TRUE(fs::exists(folder / "SKILL.md"));
  EXPECT_EQ(sql_text("SELECT source || ' ' || enabled FROM extension_resources WHERE id = 'code-writer'"),
            "marketplace 1");

  // A failure is the item's lastError, kept with the earlier record; success clears it.
  EXPECT_EQ(act("pellora_marketplace_install", "skill", "nobody"), json("error: Repository not found: nobody"));
  git["Skill"]["writer"]["zipStatus"] = 500;
  // A new commit is needed for the failure to show. At "s1" the update would stop as already
  // current and never ask for the archive.
  git["Skill"]["writer"]["commits"]["master"] = {"s2"};
  publish();
  EXPECT_EQ(act("pellora_marketplace_update", "skill", "s-writer"),
            json("error: Failed to download repo zip: status 500 Internal Server Error"));
  const json listed = json::parse(text("pellora_marketplace_check_updates", {{"kind", "skill"}}));
  // Only the real repository is listed; the failed request for "nobody" added no item.
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["lastError"], "Failed to download repo zip: status 500 Internal Server Error");
  // The failed download left the local commit at "s1" while the remote one is "s2", and this
  // difference is what makes the update available.
  EXPECT_EQ(listed[0]["localCommit"], "s1");
  EXPECT_EQ(listed[0]["updateAvailable"], true);
  git["Skill"]["writer"].erase("zipStatus");
  publish();
  EXPECT_EQ(act("pellora_marketplace_update", "skill", "s-writer")["item"]["lastError"], nullptr);
  EXPECT_EQ(temp_leftovers(), std::vector<std::string>{});
}

// Every road that unpacks a package, offered its own package once good and then with one file
// changed under the CRC-32 of the packed bytes: the damaged copy is refused with its code and
// the entry's name, and what the good one installed stays as it was.
TEST_F(MarketplaceInstall, ADamagedArchiveIsRefusedOnEveryRoadAndTheInstalledCopyKept) {
  using corvane::test::ZipEntry;
  corvane::test::ScopedEnv path_env{"PATH", fake_bin.path().string() + ":" + std::getenv("PATH")};
  const fs::path store = data.path() / "home" / ".corvane" / ".claude";
  // Turns a source folder into archive entries with paths relative to it and forward slashes, so
  // names match the damaged field, such as weather/server.mjs. Files whose names begin with a dot
  // are included.
  auto folder_entries = [](const fs::path& dir) {
    std::vector<ZipEntry> out;
    for (const auto& e : fs::recursive_directory_iterator(dir))
      if (e.is_regular_file()) out.push_back({fs::relative(e.path(), dir).generic_string(), slurp(e.path())});
    return out;
  };
  // Points a repository of the TFS stand-in at `zip` under a new commit.
  auto offer = [this](const char* project, const char* repo, const char* id, const fs::path& zip) {
    // The assignment replaces the whole entry, so the source folder given in set-up no longer
    // supplies the archive. The commit "new" differs from every installed one, which makes the
    // update download it.
    git[project][repo] = {{"id", id}, {"commits", {{"", {"new"}}, {"master", {"new"}}}}, {"zip", zip.string()}};
    publish();
  };
  // Brings both kinds of act() result to plain text, so all roads can be checked the same way.
  auto answer = [](const json& j) { return j.is_string() ? j.get<std::string>() : j.dump(); };
  auto with_path = [this](const char* command) {
    return [this, command](const fs::path& zip) { return text(command, {{"path", zip.string()}}); };
  };
  // One way of installing, described by its good package, the entry to damage, and how to offer
  // each of the two archives. The local roads use the path passed to first; the others ignore it
  // and install what set-up already published.
  struct Road {
    std::string name;
    std::vector<ZipEntry> package;
    std::string damaged;  // the entry whose bytes change
    std::function<std::string(const fs::path&)> first, again;
    fs::path installed;  // where the good install put that entry
  };
  // The callables hold references to the helpers above and to the fixture, so this table must not
  // outlive the test body.
  const std::vector<Road> roads = {
      {"the TFS MCP panel", package_entries(), "repo/server.mjs",
       [this](const fs::path&) { return text("tfs_mcp_update"); },
       [&](const fs::path& zip) {
         offer("MCP", kRepo, "m-tfs", zip);
         return text("tfs_mcp_update");
       },
       install_dir() / "server.mjs"},
      {"a marketplace MCP package", folder_entries(weather), "weather/server.mjs",
       [&](const fs::path&) { return answer(act("pellora_marketplace_install", "mcp", "weather tools")); },
       [&](const fs::path& zip) {
         offer("MCP", "weather tools", "m-weather", zip);
         return answer(act("pellora_marketplace_update", "mcp", "m-weather"));
       },
       mcp_dir("weather-tools") / "server.mjs"},
      {"a marketplace skill", folder_entries(writer), "code-writer/SKILL.md",
       [&](const fs::path&) { return answer(act("pellora_marketplace_install", "skill", "writer")); },
       [&](const fs::path& zip) {
         offer("Skill", "writer", "s-writer", zip);
         return answer(act("pellora_marketplace_update", "skill", "s-writer"));
       },
       store / "skills" / "code-writer" / "SKILL.md"},
      {"a local skill archive", {{"notes/SKILL.md", "---\nname: notes\ndescription: My notes\n---\n"}},
       "notes/SKILL.md", with_path("skill_install_archive"), with_path("skill_install_archive"),
       store / "skills" / "notes" / "SKILL.md"},
      {"a local plugin archive",
       {{"pkg/plugin.json", R"({"id":"pkg-tool","name":"Pkg Tool","version":"1.0.0","capabilities":["tools"]})"},
        {"pkg/run.sh", "echo 1"}},
       "pkg/run.sh", with_path("plugin_install_archive"), with_path("plugin_install_archive"),
       store / "plugins" / "pkg-tool" / "run.sh"},
  };
  int n = 0;
  for (const Road& road : roads) {
    SCOPED_TRACE(road.name);
    const fs::path good = peers.path() / ("good-" + std::to_string(++n) + ".zip");
    corvane::test::write_zip(good, road.package);
    const std::string installed = road.first(good);
    ASSERT_FALSE(installed.starts_with("error: ")) << installed;
    const std::string before = slurp(road.installed);
    // An empty text would mean the file is not where this road says it is, and the equality check
    // after the refusal would then compare two missing files.
    ASSERT_FALSE(before.empty());

    // A copy, so the good package in the table keeps its contents.
    std::vector<ZipEntry> entries = road.package;
    for (ZipEntry& e : entries)
      if (e.name == road.damaged) {
        // Content and checksum no longer agree, yet the archive is otherwise readable. The refusal
        // must therefore come from checking the entry and not from failing to open the file.
        e.content += "\n# changed after packing";
        e.bad_crc = true;
      }
    const fs::path damaged = peers.path() / ("damaged-" + std::to_string(n) + ".zip");
    corvane::test::write_zip(damaged, entries);
    const std::string refused = road.again(damaged);
    EXPECT_NE(refused.find("ARCHIVE_ENTRY_DAMAGED: 压缩包已损坏，文件校验不通过，未安装：" + road.damaged),
              std::string::npos)
        << refused;
    EXPECT_EQ(slurp(road.installed), before);
    // Checked inside the loop, so a file left behind is reported under the name of the road that
    // left it.
    EXPECT_EQ(temp_leftovers(), std::vector<std::string>{});
  }
  // Both markers still read "c1": the commit "new" must not be written down before the archive has
  // been accepted.
  EXPECT_EQ(slurp(install_dir() / ".commit-sha"), "c1");
  EXPECT_EQ(slurp(mcp_dir("weather-tools") / ".commit-sha"), "c1");
  // The inner query sorts the rows so that the joined text is predictable. One row is the MCP
  // package and one the skill; the panel's install adds none.
  EXPECT_EQ(sql_text("SELECT group_concat(local_commit, ',') FROM "
                     "(SELECT local_commit FROM pellora_marketplace_installations ORDER BY local_commit)"),
            "c1,s1");
}

// Two different locks are at work. A second action on the same item is refused at once, while a
// different item that needs a busy folder waits until it is free.
TEST_F(MarketplaceInstall, OneActionPerItemAndFoldersSharingSiblingsOrThePanelWaitForEachOther) {
  corvane::test::ScopedEnv path_env{"PATH", fake_bin.path().string() + ":" + std::getenv("PATH")};
  // Serves the same source tree under another name. The folder is nevertheless tools.beta, since
  // it follows the repository name and not the server key in the configuration.
  git["MCP"]["tools.beta"] = {{"id", "m-beta"}, {"commits", {{"master", {"b1"}}}}, {"zipDir", weather.string()}};
  publish();
  // "tools.alpha" being installed holds the lock "tools.beta" needs (one work copy, one backup).
  auto alpha = state.package_installs->try_lock_folder(services::packages::folder_lock_key(mcp_dir("tools.alpha")));
  ASSERT_TRUE(alpha);
  auto beta = std::async(std::launch::async, [this] { return act("pellora_marketplace_install", "mcp", "tools.beta"); });
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (zips_of("m-beta") == 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  // The archive has been requested but may still be unpacking. The pause gives the install time to
  // reach the folder, so that its absence below means waiting and not merely being slow.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(fs::exists(mcp_dir("tools.beta")));
  // This is the item's own claim, held by the waiting install, and not the folder lock taken
  // above. A second call therefore gets an answer instead of joining the wait.
  EXPECT_EQ(act("pellora_marketplace_reinstall", "mcp", "m-beta"),
            json("error: Pellora marketplace install already in progress: pellora:mcp:m-beta"));
  // Releasing the lock lets the waiting install go on; without it beta.get() would wait for a lock
  // this same thread holds.
  alpha.reset();
  const json installed = beta.get();
  ASSERT_TRUE(installed.is_object()) << installed;
  EXPECT_EQ(installed["message"], "Installed successfully");
  EXPECT_EQ(slurp(mcp_dir("tools.beta") / ".commit-sha"), "b1");

  // The TFS MCP folder is the marketplace's too: no delete while an installer holds it, and
  // the marketplace's install of that repository waits for the panel's lock.
  auto panel = state.package_installs->try_lock_folder(services::packages::folder_lock_key(install_dir()));
  ASSERT_TRUE(panel);
  EXPECT_EQ(text("tfs_mcp_delete"), "error: Update already in progress");
  auto market = std::async(std::launch::async, [this] { return act("pellora_marketplace_install", "mcp", kRepo); });
  while (zip_requests() < 2 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(100ms);
  // The archive was requested, the second one in this test after tools.beta, but nothing may reach
  // the folder while the lock is held.
  EXPECT_FALSE(fs::exists(install_dir() / ".commit-sha"));
  panel.reset();
  const json tfs_item = market.get();
  ASSERT_TRUE(tfs_item.is_object()) << tfs_item;
  EXPECT_EQ(tfs_item["message"], "Installed successfully");
  EXPECT_EQ(slurp(install_dir() / ".commit-sha"), "c1");
  // With the lock free again, the delete that was refused above succeeds.
  EXPECT_EQ(text("tfs_mcp_delete"), "null");
}

// The panel's update and the marketplace's install of the same repository: the marketplace
// waits for the folder while the panel's npm runs, so neither tree is mixed into the other; the
// panel's registration then keeps the server id, and the marketplace's attempt puts the panel's
// folder back and says why on the item.
TEST_F(MarketplaceInstall, AnInstallOfTheTfsPackageWaitsForTheRunningPanelUpdate) {
  corvane::test::ScopedEnv path_env{"PATH", fake_bin.path().string() + ":" + std::getenv("PATH")};
  corvane::test::ScopedEnv mode{"npm_config_fake_mode", "block"};
  const fs::path release = peers.path() / "npm.release";
  corvane::test::ScopedEnv release_env{"npm_config_fake_release", release.string()};
  auto panel = std::async(std::launch::async, [this] { return text("tfs_mcp_update"); });
  const auto until = std::chrono::steady_clock::now() + 10s;
  // The pid file appears only once npm has been called for an install, so from here on the panel's
  // update is known to hold the folder.
  while (!fs::exists(peers.path() / "npm.pid") && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(fs::exists(peers.path() / "npm.pid")) << "the panel's npm never started";

  // Meanwhile the repository has a newer tree, which the marketplace downloads.
  const fs::path zip2 = peers.path() / "c2.zip";
  write_package_zip(zip2, {{"V2", "second"}});
  // The panel has already downloaded "c1", so this change reaches only the marketplace's request.
  // The two trees can be told apart by the commit and by V2.
  git["MCP"][kRepo] = {{"id", "m-tfs"}, {"commits", {{"", {"c2"}}, {"master", {"c2"}}}}, {"zip", zip2.string()}};
  publish();
  auto market = std::async(std::launch::async, [this] { return act("pellora_marketplace_install", "mcp", kRepo); });
  while (zips_of("m-tfs") == 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(zips_of("m-tfs"), 1u);
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(fs::exists(install_dir() / "V2"));
  // The panel's work copy is already in place by the time npm runs, and a first install has no
  // backup. Either sibling appearing now would be the marketplace's.
  EXPECT_FALSE(fs::exists(install_dir().string() + ".tmp"));
  EXPECT_FALSE(fs::exists(install_dir().string() + ".backup"));
  // Waiting for zero seconds only asks for the state: the install has neither failed nor finished,
  // it is still waiting.
  EXPECT_EQ(market.wait_for(0s), std::future_status::timeout);

  // Only the existence of the file counts. It stays there, so a later npm call in this test would
  // pass straight through.
  std::ofstream(release) << "go";
  EXPECT_EQ(panel.get(), R"({"success":true,"changed":true,"commitSha":"c1","message":"Updated successfully"})");
  // The marketplace gets its turn once the panel has registered the server, so it finds the id
  // already taken by another source.
  EXPECT_EQ(market.get(), json("error: MCP server id 'quenmark-tfs-2018' already exists from source 'tfsBuiltin'"));
  EXPECT_EQ(slurp(install_dir() / ".commit-sha"), "c1");
  EXPECT_FALSE(fs::exists(install_dir() / "V2"));
  EXPECT_TRUE(fs::exists(install_dir() / "server.mjs"));
  EXPECT_FALSE(fs::exists(install_dir().string() + ".tmp"));
  EXPECT_FALSE(fs::exists(install_dir().string() + ".backup"));
  EXPECT_EQ(sql_text("SELECT source || ':' || enabled FROM mcp_servers WHERE id = 'quenmark-tfs-2018'"), "tfsBuiltin:1");
  // The stored message has no "error: " in front; that prefix is added by the text() helper and is
  // not part of the item.
  EXPECT_EQ(sql_text("SELECT last_error FROM pellora_marketplace_installations WHERE id = 'pellora:mcp:m-tfs'"),
            "MCP server id 'quenmark-tfs-2018' already exists from source 'tfsBuiltin'");
  EXPECT_EQ(temp_leftovers(), std::vector<std::string>{});
}

}  // namespace tfs_mcp_commands
}  // namespace corvane::app::test
