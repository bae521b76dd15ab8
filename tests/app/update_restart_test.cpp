// The restart onto an installed update, with the real program: a copy of `corvane` installed in
// the versioned layout of a temporary prefix checks, downloads and installs a signed package from
// tests/peers/package-server.mjs over /ipc, then replaces itself: the same process now runs
// versions/<new>/corvane with its original arguments and prints a new address, whose page talks
// to it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "core/base64.h"
#include "support/headless_corvane.h"
#include "support/node_peer.h"
#include "support/update_signing.h"
#include "support/window_client.h"

namespace corvane::app {
namespace update_restart_test {

using nlohmann::json;
namespace fs = std::filesystem;

// The version the build announces itself with: the check asks for a newer one than this.
constexpr const char* kRunning = CORVANE_VERSION;
constexpr const char* kNewer = "999.0.0";

// An installable tree: the build's own program and guard, and the version it claims.
void install_tree(const fs::path& dir, const std::string& version) {
  fs::create_directories(dir);
  const fs::path build = corvane::test::corvane_binary().parent_path();
  for (const char* exe : {"corvane", "corvane-agent-guard"}) {
    fs::copy_file(build / exe, dir / exe);
    ::chmod((dir / exe).c_str(), 0755);
  }
  std::ofstream(dir / "VERSION") << version << "\n";
}

// The one window page of the program's current address, connected.
bool connect(corvane::test::HeadlessCorvane& corvane, corvane::test::IpcPage& page) {
  auto key = corvane::test::page_key_of(corvane::test::http_get(corvane.port(), corvane.launch_target()));
  return key && !page.open(corvane.port(), corvane.token(), key);
}

TEST(UpdateRestart, TheSameProcessRestartsOnTheInstalledVersionAndPrintsANewAddress) {
  corvane::test::TempDir dir;
  const fs::path root = dir.path() / "prefix" / "corvane";
  install_tree(root / "versions" / kRunning, kRunning);
  fs::create_directory_symlink(fs::path("versions") / kRunning, root / "current");

  const fs::path tree = dir.path() / "new-tree";
  install_tree(tree, kNewer);
  const fs::path pkg = dir.path() / "corvane-new.tar.gz";
  ASSERT_EQ(std::system(("tar -czf '" + pkg.string() + "' -C '" + tree.string() + "' .").c_str()), 0);
  std::string bytes;
  {
    std::ifstream in(pkg, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  const fs::path routes = dir.path() / "routes.json";
  std::ofstream(routes) << R"({"routes":{}})";
  corvane::test::NodePeer server("package-server.mjs", {routes.string()});
  ASSERT_TRUE(server.running());
  corvane::test::UpdateSigningKey signer;
  const fs::path answer = dir.path() / "answer.json";
  std::ofstream(answer) << json{{"version", kNewer},
                                {"notes", "修复若干问题"},
                                {"pub_date", "2026-07-06T08:30:00Z"},
                                {"url", server.base() + "/pkg/corvane-new.tar.gz"},
                                {"signature", base64_encode(signer.sign(bytes))}}
                               .dump();
  std::ofstream(routes) << json{{"routes",
                                 {{std::string("/api/updater/check/linux-x86_64/x86_64/") + kRunning, {{"file", answer.string()}}},
                                  {"/pkg/corvane-new.tar.gz", {{"file", pkg.string()}}}}}}
                               .dump();

  auto env = corvane::test::headless_home_env(dir.path() / "home-root");
  env.emplace_back("CORVANE_UPDATE_HOST", server.base().substr(server.base().find("127.0.0.1")));
  env.emplace_back("CORVANE_UPDATE_PUBKEY", signer.configured_pubkey());
  corvane::test::HeadlessCorvane corvane(env, std::chrono::seconds(20), {"--headless"}, root / "current" / "corvane");
  ASSERT_FALSE(corvane.url().empty()) << corvane.startup_output();
  const pid_t pid = corvane.pid();
  const std::string first_url = corvane.url();

  {
    corvane::test::IpcPage page;
    ASSERT_TRUE(connect(corvane, page));
    json checked = page.result_of(1, "update_check", json::object());
    ASSERT_EQ(checked["state"], "available") << checked;
    EXPECT_EQ(checked["update"]["version"], kNewer) << checked;
    json downloaded = page.result_of(2, "update_download", json::object());
    ASSERT_EQ(downloaded["state"], "downloaded") << downloaded;
    // The install answers nothing: the process restarts under it.
    ASSERT_TRUE(page.send(3, "update_install", {{"request", {{"confirmRestart", true}}}}));
    ASSERT_TRUE(corvane.read_url(std::chrono::seconds(20))) << "no address after the restart\n"
                                                            << corvane.startup_output();
  }

  EXPECT_EQ(corvane.pid(), pid);
  EXPECT_NE(corvane.url(), first_url) << "the restarted process serves a new address";
  EXPECT_EQ(fs::read_symlink(root / "current"), fs::path("versions") / kNewer);
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(pid) + "/exe"), root / "versions" / kNewer / "corvane")
      << "the same pid runs the installed version";
  // Its arguments are the original ones: still headless, so it printed its address again.
  std::ifstream cmdline("/proc/" + std::to_string(pid) + "/cmdline");
  std::string args((std::istreambuf_iterator<char>(cmdline)), {});
  EXPECT_NE(args.find(std::string("--headless")), std::string::npos) << args;

  corvane::test::IpcPage page;
  ASSERT_TRUE(connect(corvane, page)) << "the new address opens no page";
  EXPECT_EQ(page.call(1, "plugin:app|name"), (json{{"id", 1}, {"ok", true}, {"result", "Corvane"}}));
  auto status = corvane.stop();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->success());
}

}  // namespace update_restart_test
}  // namespace corvane::app
