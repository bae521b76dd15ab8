// The update commands against a real HTTP peer (tests/peers/package-server.mjs serves the check
// answers and the packages), an installation in a temporary prefix, and the test's own signing
// key: every state of the record, the progress events, the refusals, and the install.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "app/features/updates_setup.h"
#include "core/base64.h"
#include "services/updater/update_engine.h"
#include "services/updater/updater_state.h"
#include "support/node_peer.h"
#include "support/recording_sink.h"
#include "support/update_signing.h"
#include "window_ipc_test.h"

namespace corvane::app::test {
namespace updater_commands_test {

using nlohmann::json;
namespace fs = std::filesystem;
namespace upd = services::updater;

// A version tree as a package holds it.
void make_tree(const fs::path& dir, const std::string& version, bool with_guard = true) {
  // The programs are small shell scripts naming their version, so trees of different versions
  // differ in content as well as in VERSION.
  fs::create_directories(dir / "resources");
  for (const char* exe : {"corvane", "corvane-agent-guard"}) {
    if (!with_guard && std::string(exe) == "corvane-agent-guard") continue;
    std::ofstream(dir / exe) << "#!/bin/sh\necho " << version << "\n";
    ::chmod((dir / exe).c_str(), 0755);
  }
  std::ofstream(dir / "VERSION") << version << "\n";
  std::ofstream(dir / "resources" / "data.txt") << std::string(100000, 'd');
}

// Packs with -C and a dot, so the entries sit at the archive's root and not under the tree's
// folder name. Returns the package's bytes, which the callers sign and compare sizes with. The
// paths are put in single quotes and so must not contain one.
std::string pack(const fs::path& tree, const fs::path& out) {
  const std::string cmd = "tar -czf '" + out.string() + "' -C '" + tree.string() + "' .";
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  return services::test::read_file(out);
}

// Runs the commands against an installation of 3.3.4. A test calls offer or check_answers to
// rewrite the peer's route file, then drives update_check, update_download and update_install
// through run, and looks at the view, the recorded events, the staging folder and the current
// link.
class UpdaterCommands : public CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    root_ = data.path() / "prefix" / "corvane";
    make_tree(root_ / "versions" / "3.3.4", "3.3.4");
    // The link is relative to the prefix, so reading it gives "versions/3.3.4" whatever the
    // temporary folder is called, and the tests compare that text.
    fs::create_directory_symlink("versions/3.3.4", root_ / "current");
    // Checks the fixture's own layout first: if it were not recognised as an installation, the
    // later refusals would prove nothing.
    ASSERT_TRUE(upd::install_root_of(root_ / "versions" / "3.3.4" / "corvane"));
    config_file_ = data.path() / "routes.json";
    routes_ = json::object();
    // The peer is started with this file's path, so the file has to exist before it. Later changes
    // are written to the same file while the peer runs.
    write_routes();
    peer_ = std::make_unique<corvane::test::NodePeer>("package-server.mjs", std::vector<std::string>{config_file_.string()});
    ASSERT_TRUE(peer_->running());
    sink_ = new corvane::test::RecordingSink;
    // state.events owns the sink from here on. sink_ is only a view for reading the events and
    // must not be deleted.
    state.events.reset(sink_);
    use_updater(true);
  }
  // Replaces the whole updater, so a found update or a downloaded package known to the previous
  // one is not carried over. Without a pubkey the test's own key is configured, which makes
  // signatures from signer_ verify.
  void use_updater(bool installed, std::string pubkey = {}) {
    upd::UpdaterConfig c;
    c.endpoint = upd::update_endpoint_for_host("127.0.0.1:" + peer_->base().substr(peer_->base().rfind(':') + 1)).value();
    c.pubkey = pubkey.empty() ? signer_.configured_pubkey() : pubkey;
    c.running_version = "3.3.4";
    // A missing install_root is how the updater is told that it does not run from an updatable
    // installation.
    if (installed) c.install_root = root_;
    // The restart is recorded and not performed, since the process to be replaced would be the
    // test itself.
    c.restart = [this](const fs::path& exe) { restarted_ = exe; };
    state.updater = std::make_shared<upd::UpdaterState>(std::move(c));
  }
  // The temporary stream is closed at the end of the statement, so the file is complete when the
  // next command makes the peer answer.
  void write_routes() { std::ofstream(config_file_) << json{{"routes", routes_}}.dump(); }
  // Ends in the running version, because the version is part of the check address. It has to match
  // running_version in use_updater, or the peer has no route for the check.
  static constexpr const char* kCheckPath = "/api/updater/check/linux-x86_64/x86_64/3.3.4";
  // The service answers `answer` (a JSON value) or a status.
  void check_answers(const json& answer) {
    // A number is served as a bare HTTP status. A string is written as it stands, which allows an
    // answer that is not JSON, and other values are dumped as JSON.
    if (answer.is_number()) {
      routes_[kCheckPath] = {{"status", answer}};
    } else {
      const fs::path f = data.path() / ("answer-" + std::to_string(++answers_) + ".json");
      std::ofstream(f) << (answer.is_string() ? answer.get<std::string>() : answer.dump());
      routes_[kCheckPath] = {{"file", f.string()}};
    }
    write_routes();
  }
  // Offers `version` whose package holds the tree of `tree_version`, signed (or not) by our key.
  std::string offer(const std::string& version, json package_route = json::object(), std::string tree_version = {},
                    bool good_signature = true) {
    // The counter gives each offer its own files and address. The first offer makes tree-3.3.5-1,
    // pkg-1.tar.gz and /pkg/1.tar.gz, then check_answers raises the counter and writes
    // answer-2.json. The package path therefore has to be built before that call.
    const fs::path tree = data.path() / ("tree-" + version + "-" + std::to_string(++answers_));
    make_tree(tree, tree_version.empty() ? version : tree_version);
    const fs::path pkg = data.path() / ("pkg-" + std::to_string(answers_) + ".tar.gz");
    std::string bytes = pack(tree, pkg);
    const std::string path = "/pkg/" + std::to_string(answers_) + ".tar.gz";
    // The caller's route options, such as noLength, redirect or delayMs, stay in place and the
    // file is added to them.
    package_route["file"] = pkg.string();
    routes_[path] = package_route;
    std::string signed_bytes = bytes;
    // One bit is changed in the copy that gets signed, not in the served package. The package
    // arrives intact and unpackable, so only the signature check can refuse it.
    if (!good_signature) signed_bytes[10] ^= 1;
    check_answers({{"version", version}, {"notes", "<b>新</b>功能"}, {"pub_date", "2026-07-06T08:30:00Z"},
                   {"url", peer_->base() + path}, {"signature", base64_encode(signer_.sign(signed_bytes))}});
    return bytes;
  }
  // A failed call becomes an object whose "error" is plain text. A refusal by the updater comes
  // back in a successful view instead, where "error" is an object with a code and a message. The
  // tests read the two forms differently.
  json run(const std::string& cmd, json args = json::object()) {
    auto r = call(cmd, std::move(args));
    return r ? *r : json{{"error", r.error().text()}};
  }
  // The sink collects events of the whole test, so the list grows over several downloads and a
  // caller that wants one download has to remember the count before it.
  std::vector<json> progress_events() {
    std::vector<json> out;
    for (const auto& [name, payload] : sink_->events())
      if (name == "update://progress") out.push_back(payload);
    return out;
  }
  std::string current() { return fs::read_symlink(root_ / "current").string(); }

  fs::path root_;
  fs::path config_file_;
  json routes_;
  int answers_ = 0;
  std::unique_ptr<corvane::test::NodePeer> peer_;
  corvane::test::RecordingSink* sink_ = nullptr;
  corvane::test::UpdateSigningKey signer_;
  std::optional<fs::path> restarted_;
};

TEST_F(UpdaterCommands, CheckStates) {
  const std::string initial = R"({"state":"unavailable","available":false,"unavailableReason":"更新检查未配置或当前环境不支持",)"
                              R"("currentVersion":"3.3.4","update":null,"progress":null,"error":null})";
  // A configured updater still reports itself unavailable until the first check. The expected text
  // is parsed and dumped again, so both sides come from the same serialiser and spacing does not
  // matter.
  EXPECT_EQ(run("update_status").dump(), json::parse(initial).dump());

  struct Case {
    std::string name;
    json answer;
    std::string state;
    std::string error_code;
  };
  // An equal or older version counts as up to date and not as an error, so a replayed answer
  // cannot offer a downgrade. An answer with a plain http package address is refused at the check,
  // before any download.
  const std::vector<Case> cases = {
      {"nothing newer (204)", 204, "upToDate", ""},
      {"the same version (replay)", json{{"version", "3.3.4"}, {"pub_date", "2026-01-01T00:00:00Z"}, {"url", "https://x/p"}, {"signature", "eA=="}}, "upToDate", ""},
      {"an older version (downgrade)", json{{"version", "3.2.9"}, {"pub_date", "2026-01-01T00:00:00Z"}, {"url", "https://x/p"}, {"signature", "eA=="}}, "upToDate", ""},
      {"a failing service", 500, "error", "update_check_failed"},
      {"a malformed answer", "{not json", "error", "update_check_failed"},
      {"a package address over http", json{{"version", "9.0.0"}, {"pub_date", "2026-01-01T00:00:00Z"}, {"url", "http://example.com/p"}, {"signature", "eA=="}}, "error", "update_check_failed"},
  };
  for (const auto& c : cases) {
    check_answers(c.answer);
    json view = run("update_check");
    EXPECT_EQ(view["state"], c.state) << c.name;
    EXPECT_EQ(view["available"], false) << c.name;
    EXPECT_TRUE(view["update"].is_null()) << c.name;
    EXPECT_TRUE(view["unavailableReason"].is_null()) << c.name;
    if (!c.error_code.empty()) EXPECT_EQ(view["error"]["code"], c.error_code) << c.name;
    // The status must repeat the check's view exactly: the result is kept by the updater, not only
    // returned.
    EXPECT_EQ(run("update_status"), view) << c.name;
  }

  offer("3.3.5");
  json found = run("update_check");
  // The size is null because the answer does not carry it and nothing is downloaded yet. The notes
  // pass through with their markup unchanged, and the date is rewritten into the display form.
  EXPECT_EQ(found.dump(), json::parse(R"({"state":"available","available":true,"unavailableReason":null,"currentVersion":"3.3.4",)"
                                      R"("update":{"version":"3.3.5","notes":"<b>新</b>功能","sizeBytes":null,)"
                                      R"("releaseDate":"2026-07-06 8:30:00.0 +00:00:00"},"progress":null,"error":null})")
                              .dump());
  // A failed check drops the update it found before.
  check_answers(500);
  run("update_check");
  EXPECT_EQ(run("update_download")["error"], json({{"code", "update_not_available"}, {"message", "没有可下载的更新"}}));

  // An installation outside the layout (or one the user may not write) is never checked.
  use_updater(false);
  EXPECT_EQ(run("update_check")["error"]["message"], "当前安装方式不支持自动更新，请使用系统的软件包管理器更新");
  // Without a service or a key the view stays the initial one.
  upd::UpdaterConfig none;
  // With an empty configuration a check neither contacts a service nor reports an error.
  state.updater = std::make_shared<upd::UpdaterState>(none);
  EXPECT_EQ(run("update_check").dump(), json::parse(initial).dump());
  ::chmod(root_.c_str(), 0555);
  // The layout is still correct here, so only the missing write permission can cause the refusal.
  // The bits are restored afterwards so that the temporary folder can be removed.
  EXPECT_FALSE(upd::install_root_of(root_ / "versions" / "3.3.4" / "corvane")) << "a read-only prefix";
  ::chmod(root_.c_str(), 0755);
}

TEST_F(UpdaterCommands, DownloadReportsEveryChunkAndVerifiesFirst) {
  const std::string bytes = offer("3.3.5");
  ASSERT_EQ(run("update_check")["state"], "available");
  json done = run("update_download");
  ASSERT_EQ(done["state"], "downloaded") << done;
  EXPECT_EQ(done["update"]["sizeBytes"], bytes.size());
  // The finished view has no speed, while the last event below still carries a number.
  EXPECT_EQ(done["progress"], json({{"downloadedBytes", bytes.size()}, {"totalBytes", bytes.size()}, {"bytesPerSecond", nullptr}}));
  auto events = progress_events();
  // At least the opening event and one for received data. The exact count depends on how the
  // transfer is split into chunks, so it is not fixed.
  ASSERT_GE(events.size(), 2u);
  // The opening event is sent before the length is known, hence zero bytes and a null total even
  // though this route does send a length.
  EXPECT_EQ(events[0], json({{"downloadedBytes", 0}, {"totalBytes", nullptr}, {"bytesPerSecond", nullptr}}));
  EXPECT_EQ(events.back()["downloadedBytes"], bytes.size());
  EXPECT_EQ(events.back()["totalBytes"], bytes.size());
  EXPECT_TRUE(events.back()["bytesPerSecond"].is_number());
  const fs::path staging = root_ / ".staging";
  struct stat st {};
  ASSERT_EQ(::stat(staging.c_str(), &st), 0);
  // The mask drops the file type bits. The folder and the packages in it are open to their owner
  // alone, so another user can neither read nor exchange a package waiting for its install.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  for (const auto& e : fs::directory_iterator(staging)) {
    ASSERT_EQ(::stat(e.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << e.path();
  }
  // The package this process holds survives another run's start-up sweep.
  EXPECT_EQ(upd::sweep_install_leftovers(root_), 0u);
  EXPECT_EQ(std::distance(fs::directory_iterator(staging), fs::directory_iterator()), 1);

  // Without Content-Length: no total in the events, the package's length in the view.
  offer("3.3.6", {{"noLength", true}});
  run("update_check");
  // Taken after the check and before the download, so the loop below sees only the events of the
  // transfer without a length.
  const auto before = progress_events().size();
  done = run("update_download");
  // With no length announced, the size can come only from the bytes received.
  EXPECT_EQ(done["update"]["sizeBytes"], done["progress"]["downloadedBytes"]);
  auto later = progress_events();
  for (std::size_t i = before; i < later.size(); ++i) EXPECT_TRUE(later[i]["totalBytes"].is_null()) << later[i];

  // A bad signature, a redirect to plain http and a stalled transfer keep the update, not a file.
  struct Case {
    std::string name;
    json route;
    bool good_signature;
  };
  // The stalled route answers after 1500 ms, ten times this limit, so it fails by the idle limit
  // without making the test slow. It is set only now, so the two good downloads above run with the
  // usual limit.
  state.timeouts->set("update.download_idle", std::chrono::milliseconds(150));
  const std::vector<Case> failing = {
      {"a signature that does not match", json::object(), false},
      {"a redirect to http", {{"redirect", "http://example.com/pkg.tar.gz"}}, true},
      {"a stalled transfer", {{"delayMs", 1500}}, true},
  };
  // A failed download keeps the update's details for display but sets available to false, and an
  // install afterwards is refused as not downloaded.
  for (const auto& c : failing) {
    offer("3.4.0", c.route, {}, c.good_signature);
    ASSERT_EQ(run("update_check")["state"], "available");
    json failed = run("update_download");
    EXPECT_EQ(failed["state"], "error") << c.name;
    EXPECT_EQ(failed["error"]["code"], "update_download_failed") << c.name;
    EXPECT_EQ(failed["available"], false) << c.name;
    EXPECT_EQ(failed["update"]["version"], "3.4.0") << c.name;
    EXPECT_EQ(run("update_install", {{"request", {{"confirmRestart", true}}}})["error"]["code"], "update_not_downloaded") << c.name;
    // Zero files means that the 3.3.6 package downloaded earlier is gone too, not just the refused
    // one.
    std::size_t left = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(staging)) ++left;
    EXPECT_EQ(left, 0u) << c.name << ": a refused package is removed";
  }
  // The update is still pending: a fixed package downloads without a new check.
  routes_.erase("/api/updater/check/linux-x86_64/x86_64/3.3.4");
  write_routes();
  // The last package route still delays by 1500 ms, so this attempt stalls again. The code is
  // update_download_failed and not update_not_available, which shows that the updater still holds
  // the update although the check route is gone.
  EXPECT_EQ(run("update_download")["error"]["code"], "update_download_failed");
}

// The feature's stop at exit: the downloaded package is forgotten and its file removed, and a
// state the set-up never gave an updater is left as it is.
TEST_F(UpdaterCommands, StopAtExitLeavesNoDownloadedPackage) {
  offer("3.3.5");
  ASSERT_EQ(run("update_check")["state"], "available");
  ASSERT_EQ(run("update_download")["state"], "downloaded");
  const fs::path staging = root_ / ".staging";
  ASSERT_EQ(std::distance(fs::directory_iterator(staging), fs::directory_iterator()), 1);

  app::features::stop_updates(state);
  EXPECT_EQ(std::distance(fs::directory_iterator(staging), fs::directory_iterator()), 0);
  EXPECT_EQ(run("update_install", {{"request", {{"confirmRestart", true}}}})["error"]["code"], "update_not_downloaded");
  EXPECT_FALSE(restarted_);

  // With no updater the stop has nothing to do. The call has no assertion of its own: it must
  // simply return.
  state.updater.reset();
  app::features::stop_updates(state);
}

TEST_F(UpdaterCommands, InstallNeedsConfirmationAndSwapsCurrent) {
  // The confirmation is given here, so the refusal can come only from the missing download.
  EXPECT_EQ(run("update_install", {{"request", {{"confirmRestart", true}}}})["error"],
            json({{"code", "update_not_downloaded"}, {"message", "更新尚未下载完成"}}));
  // A missing field fails while the arguments are decoded, so the error is plain text and not an
  // object with a code.
  EXPECT_THAT(run("update_install", {{"request", json::object()}})["error"].get<std::string>(),
              ::testing::HasSubstr("missing field `confirmRestart`"));
  offer("3.3.5");
  run("update_check");
  ASSERT_EQ(run("update_download")["state"], "downloaded");
  // The package is ready this time, so the missing consent alone stops the install. Neither the
  // restart hook nor the current link may be touched.
  json refused = run("update_install", {{"request", {{"confirmRestart", false}}}});
  EXPECT_EQ(refused["error"], json({{"code", "update_install_not_confirmed"}, {"message", "需要确认后才能安装更新"}}));
  EXPECT_FALSE(restarted_);
  EXPECT_EQ(current(), "versions/3.3.4");

  // Confirmed: installed, `current` swapped, a restart onto the new version. The process ends
  // there; here, where the restart is only recorded, the call is let go after a short wait.
  state.timeouts->set("update.restart_wait", std::chrono::milliseconds(20));
  // The request is given as an array, the positional form of the same structure, with
  // confirmRestart as its first element.
  json installed = run("update_install", {{"request", json::array({true})}});
  EXPECT_EQ(installed["state"], "installed");
  ASSERT_TRUE(restarted_);
  // The restart path goes through the current link and not through versions/3.3.5, so it has to be
  // requested after the swap to reach the new program.
  EXPECT_EQ(*restarted_, root_ / "current" / "corvane");
  EXPECT_EQ(current(), "versions/3.3.5");
  EXPECT_EQ(services::test::read_file(root_ / "current" / "VERSION"), "3.3.5\n");
  EXPECT_TRUE(fs::exists(root_ / "versions" / "3.3.4" / "corvane")) << "the previous version stays";
  EXPECT_EQ(rt.block_on(state.updater->status()).state, "installed");
}

TEST_F(UpdaterCommands, AnOlderTreeUnderANewerClaimIsRefused) {
  // The answer claims 3.3.5 while the package holds 3.3.3 and is correctly signed. Download and
  // verification therefore succeed, and only the install, which compares the tree's VERSION with
  // the claim, can refuse it.
  offer("3.3.5", json::object(), "3.3.3");
  run("update_check");
  ASSERT_EQ(run("update_download")["state"], "downloaded");
  json failed = run("update_install", {{"request", {{"confirmRestart", true}}}});
  EXPECT_EQ(failed["error"]["code"], "update_install_failed");
  EXPECT_THAT(failed["error"]["message"].get<std::string>(), ::testing::HasSubstr("holds version 3.3.3 instead of 3.3.5"));
  EXPECT_EQ(current(), "versions/3.3.4");
  // The refused tree must not take the name of the claimed version, where a later install or start
  // could find it.
  EXPECT_FALSE(fs::exists(root_ / "versions" / "3.3.5"));
  EXPECT_FALSE(restarted_);
}

// A tree, its package, and an installation in `root` running 3.3.4.
struct Prefix {
  explicit Prefix(const fs::path& base) : root(base / "corvane") {
    make_tree(root / "versions" / "3.3.4", "3.3.4");
    fs::create_directory_symlink("versions/3.3.4", root / "current");
  }
  fs::path root;
};

TEST(UpdateInstall, CurrentStaysValidWhenTheInstallIsKilledBetweenSteps) {
  services::test::TempDir dir;
  make_tree(dir.path() / "tree", "3.3.5");
  const fs::path pkg = dir.path() / "pkg.tar.gz";
  pack(dir.path() / "tree", pkg);
  // The hook counts from 1, so stop 0 never matches and the install runs to its end. Stops 1 to 5
  // end the child before the link is swapped and stop 6 right after it, which gives the expected
  // targets below.
  for (int stop = 0; stop <= 6; ++stop) {
    // A prefix for each round, so what one killed install leaves cannot influence the next.
    Prefix p(dir.path() / ("p" + std::to_string(stop)));
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child must leave through _exit on both paths. A normal return would run the destructors
    // of the copied test, and its TempDir would delete the folder the parent still uses.
    if (child == 0) {
      int seen = 0;
      auto r = upd::install_update(p.root, "3.3.5", pkg, [&](upd::InstallStep) {
        if (++seen == stop) ::_exit(9);  // ends as a kill would: nothing after this runs
      });
      ::_exit(r ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status)) << stop;
    const std::string target = fs::read_symlink(p.root / "current").string();
    EXPECT_TRUE(target == "versions/3.3.4" || target == "versions/3.3.5") << stop << ": " << target;
    // "versions/" has nine characters, so substr(9) of "versions/3.3.4" is "3.3.4". Reading
    // VERSION through the link shows that it points to a tree that is really there and matches its
    // name.
    EXPECT_EQ(services::test::read_file(p.root / "current" / "VERSION"), target.substr(9) + "\n") << stop;
    EXPECT_EQ(target, stop == 0 || stop == 6 ? "versions/3.3.5" : "versions/3.3.4") << stop;
    if (target == "versions/3.3.5") continue;
    // A later install over what a killed one left still works.
    auto again = upd::install_update(p.root, "3.3.5", pkg);
    EXPECT_TRUE(again) << stop << ": " << (again ? "" : again.error().text());
    EXPECT_EQ(fs::read_symlink(p.root / "current"), "versions/3.3.5");
  }
}

TEST(UpdateInstall, RefusesUnsafeAndIncompleteTrees) {
  services::test::TempDir dir;
  // Builds the archive with Python's tarfile, because it writes entry names as given, including
  // "../evil", which the tar program would strip. In the bodies, f adds a file, by default one
  // byte with mode 0755, and l adds a symbolic link.
  auto python_tar = [&](const std::string& name, const std::string& body) {
    const fs::path out = dir.path() / name;
    const std::string script = "import io,tarfile\nt=tarfile.open('" + out.string() + "','w:gz')\n"
                               "def f(n,d=b'x',m=0o755):\n i=tarfile.TarInfo(n);i.size=len(d);i.mode=m;t.addfile(i,io.BytesIO(d))\n"
                               "def l(n,target):\n i=tarfile.TarInfo(n);i.type=tarfile.SYMTYPE;i.linkname=target;t.addfile(i)\n" +
                               body + "\nt.close()\n";
    std::ofstream(dir.path() / "mk.py") << script;
    EXPECT_EQ(std::system(("python3 '" + (dir.path() / "mk.py").string() + "'").c_str()), 0);
    return out;
  };
  // A complete tree for 3.3.5, so in the first two cases the one added entry is the only reason
  // for a refusal.
  const std::string good = "f('corvane');f('corvane-agent-guard');f('VERSION',b'3.3.5\\n')\n";
  struct Case {
    std::string name;
    std::string body;
    std::string why;
  };
  const std::vector<Case> cases = {
      {"traversal", good + "f('../evil')", "Unsafe archive path"},
      {"a link leaving the tree", good + "l('lib/out','../../../etc')", "points outside the archive"},
      {"no agent guard", "f('corvane');f('VERSION',b'3.3.5')", "lacks the corvane or corvane-agent-guard"},
      {"a linked program", "l('corvane','VERSION');f('corvane-agent-guard');f('VERSION',b'3.3.5')", "lacks the corvane"},
      {"no VERSION", "f('corvane');f('corvane-agent-guard')", "holds version (none)"},
  };
  // c has to be a reference: its address minus the start of the vector gives the case's index,
  // which names its prefix. The archive name is reused and overwritten each time.
  for (const auto& c : cases) {
    Prefix p(dir.path() / ("p-" + std::to_string(&c - cases.data())));
    auto r = upd::install_update(p.root, "3.3.5", python_tar("bad.tar.gz", c.body));
    ASSERT_FALSE(r) << c.name;
    EXPECT_THAT(r.error().text(), ::testing::HasSubstr(c.why)) << c.name;
    EXPECT_EQ(fs::read_symlink(p.root / "current"), "versions/3.3.4") << c.name;
    // The installed version and the installs' lock file, which stays between installs.
    std::size_t entries = 0;
    // Only versions/3.3.4 may remain, so a count of 1 rules out both a half-installed version and
    // a leftover working folder.
    for (const auto& e : fs::directory_iterator(p.root / "versions"))
      if (e.path().filename() != ".install.lock") ++entries;
    EXPECT_EQ(entries, 1u) << c.name << ": no staging folder is left";
    EXPECT_FALSE(fs::exists(dir.path() / "evil")) << c.name;
  }
}

TEST(UpdateInstall, TwoInstallsAtOnceAreSerialised) {
  services::test::TempDir dir;
  Prefix p(dir.path());
  for (const char* v : {"3.3.5", "3.3.6"}) {
    make_tree(dir.path() / (std::string("t") + v), v);
    pack(dir.path() / (std::string("t") + v), dir.path() / (std::string(v) + ".tar.gz"));
  }
  // inside counts the installs that have extracted their tree but not yet swapped the link, and
  // most keeps the highest count seen. Two overlapping installs would bring it to 2. Both are
  // atomic because the hook runs on two threads.
  std::atomic<int> inside{0}, most{0};
  auto hook = [&](upd::InstallStep s) {
    if (s == upd::InstallStep::extracted) most = std::max(most.load(), ++inside);
    if (s == upd::InstallStep::swapped) --inside;
  };
  // The two versions go to different folders, so only the installs' own lock keeps them apart, not
  // a clash of names.
  std::thread a([&] { EXPECT_TRUE(upd::install_update(p.root, "3.3.5", dir.path() / "3.3.5.tar.gz", hook)); });
  std::thread b([&] { EXPECT_TRUE(upd::install_update(p.root, "3.3.6", dir.path() / "3.3.6.tar.gz", hook)); });
  a.join();
  b.join();
  EXPECT_EQ(most.load(), 1);
  const auto target = fs::read_symlink(p.root / "current").string();
  // Which thread gets in first is not determined, and the later install sets the link, so either
  // version is right.
  EXPECT_TRUE(target == "versions/3.3.5" || target == "versions/3.3.6") << target;
}

TEST(UpdaterText, RedactsSecretsAndFormatsDates) {
  // Line breaks become spaces, which keeps a logged address on one line.
  EXPECT_EQ(upd::redact_url_secrets("a\nb\rc"), "a b c");
  // Masking starts at the first secret parameter, whatever its letter case, and runs to the end of
  // the text. "&y" disappears here, and in the next line the token after the signature does too,
  // while "x=1" before it stays.
  EXPECT_EQ(upd::redact_url_secrets("GET https://h/p?x=1&Password=hunter2&y"), "GET https://h/p?x=1&Password=***");
  EXPECT_EQ(upd::redact_url_secrets("u?signature=abc&token=def"), "u?signature=***");
  EXPECT_EQ(upd::redact_url_secrets("u?apikey=1"), "u?apikey=***");
  EXPECT_EQ(upd::redact_url_secrets("plain"), "plain");
  EXPECT_EQ(upd::release_date_text("2026-07-06T08:30:00Z"), "2026-07-06 8:30:00.0 +00:00:00");
  // The time is converted to UTC, 10:30 at +02:00 becoming 8:30. The hour loses its leading zero
  // and the fraction its trailing one, so .250 is shown as .25.
  EXPECT_EQ(upd::release_date_text("2026-07-06T10:30:00.250+02:00"), "2026-07-06 8:30:00.25 +00:00:00");
  EXPECT_EQ(upd::release_date_text("yesterday"), std::nullopt);
  using std::chrono::milliseconds;
  // Time is cut to whole seconds but never below one: 500 ms counts as 1 s and gives 1000, while
  // 2900 ms counts as 2 s and gives 500. This also avoids a division by zero at the start of a
  // transfer.
  EXPECT_EQ(upd::bytes_per_second(1000, milliseconds(500)), 1000u) << "the first second counts as one";
  EXPECT_EQ(upd::bytes_per_second(1000, milliseconds(2900)), 500u) << "whole seconds";
  // The arch placeholder occurs twice and both places have to be filled, not just the first.
  EXPECT_EQ(upd::check_url("http://h/api/updater/check/{{target}}-{{arch}}/{{arch}}/{{current_version}}", "3.3.4"),
            "http://h/api/updater/check/linux-x86_64/x86_64/3.3.4");
}

}  // namespace updater_commands_test
}  // namespace corvane::app::test
