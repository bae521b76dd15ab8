// Files dropped on the main window, from the drop handler the main window installs to the page:
// the drop is registered and announced through the application's event sink to the window's
// connected page, and the page's read of the announced id over /ipc gives the file records, once.
// (No drag can be made without a desktop; GTK's half ends in this handler.)
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/main_window.h"
#include "core/base64.h"
#include "services/project_files/native_drops.h"
#include "window_ipc_test.h"

namespace corvane::app {
namespace native_drop_window_test {

using nlohmann::json;
namespace fs = std::filesystem;
namespace pf = services::project_files;

class NativeDropWindow : public test::WindowIpcTest {
 protected:
  void SetUp() override {
    WindowIpcTest::SetUp();
    state.native_file_drops = std::make_shared<pf::NativeFileDrops>();
    state.window_server = &server_;
    ASSERT_NO_FATAL_FAILURE(start_window_server());
    // One round trip first: an event emitted before the server has taken the page's connection
    // in would never reach it (the window's page, too, talks before any drop can come).
    ASSERT_EQ(error_of(ipc("lumidex_read_dropped_files", {{"drop_id", "none yet"}})), pf::kDropExpired);
    window = create_main_window(state, {});
    ASSERT_TRUE(window.on_file_drop);
    root = fs::canonical(files.path());
  }

  // Drops `paths` on the window as GTK hands them over; the announced payloads the page got.
  std::vector<json> drop(std::vector<std::string> paths, double x, double y) {
    window.on_file_drop(std::move(paths), x, y);
    std::vector<json> out;
    for (auto& e : events_until_marker(main_))
      if (e["event"] == pf::kNativeDropEvent) out.push_back(e["payload"]);
    return out;
  }

  platform::WindowOptions window;
  services::test::TempDir files;
  fs::path root;
};

TEST_F(NativeDropWindow, ADropReachesThePageAndItsIdReadsTheFilesOnce) {
  test::write_file(root / "需求说明.txt", "登录页需要支持扫码\n");
  test::write_file(root / "logo.bin", std::string("\0\1\2\xfa\xff", 5));
  const auto announced = drop({(root / "需求说明.txt").string(), (root / "logo.bin").string()}, 120.5, 48);
  ASSERT_EQ(announced.size(), 1u);
  const json& event = announced[0];
  EXPECT_EQ(event["position"], (json{{"x", 120.5}, {"y", 48.0}}));
  EXPECT_EQ(event["physical"], true);
  ASSERT_TRUE(event["id"].is_string());
  EXPECT_EQ(event["id"].get<std::string>().size(), 36u);  // a UUID's text

  const json records = ipc("lumidex_read_dropped_files", {{"drop_id", event["id"]}});
  ASSERT_TRUE(records.is_array()) << records.dump();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0]["name"], "需求说明.txt");
  EXPECT_EQ(records[0]["mimeType"], "text/plain");
  EXPECT_EQ(records[0]["base64"], base64_encode("登录页需要支持扫码\n"));
  struct stat st {};
  ASSERT_EQ(::stat((root / "需求说明.txt").c_str(), &st), 0);
  EXPECT_EQ(records[0]["lastModified"], std::int64_t(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000);
  EXPECT_EQ(records[1]["name"], "logo.bin");
  EXPECT_EQ(records[1]["base64"], "AAEC+v8=");

  // Taken once: the same id again, and an id never announced, are the expired drop.
  EXPECT_EQ(error_of(ipc("lumidex_read_dropped_files", {{"drop_id", event["id"]}})), pf::kDropExpired);
  EXPECT_EQ(error_of(ipc("lumidex_read_dropped_files", {{"drop_id", "not-announced"}})), pf::kDropExpired);
}

TEST_F(NativeDropWindow, ANewerDropReplacesTheOlderAndTheReadersRefusalsReachThePage) {
  test::write_file(root / "a.txt", "A");
  fs::create_directories(root / "文件夹");
  fs::create_symlink(root / "a.txt", root / "link.txt");
  const struct {
    const char* name;
    std::vector<std::string> paths;
    std::string error;
  } cases[] = {
      {"a folder", {(root / "文件夹").string()}, "请拖入普通文件：文件夹"},
      {"a link", {(root / "link.txt").string()}, "请拖入普通文件：link.txt"},
      {"a missing file after a good one", {(root / "a.txt").string(), (root / "gone.txt").string()}, "无法读取：gone.txt"},
      {"a relative path", {"a.txt"}, "无法读取：a.txt"},
      {"a path without a name", {"/"}, "拖入文件名称无效"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto announced = drop(c.paths, 1, 2);
    ASSERT_EQ(announced.size(), 1u);
    EXPECT_EQ(error_of(ipc("lumidex_read_dropped_files", {{"drop_id", announced[0]["id"]}})), c.error);
  }

  const auto older = drop({(root / "a.txt").string()}, 1, 2);
  const auto newer = drop({(root / "a.txt").string()}, 3, 4);
  ASSERT_EQ(older.size(), 1u);
  ASSERT_EQ(newer.size(), 1u);
  EXPECT_NE(older[0]["id"], newer[0]["id"]);
  EXPECT_EQ(error_of(ipc("lumidex_read_dropped_files", {{"drop_id", older[0]["id"]}})), pf::kDropExpired);
  const json records = ipc("lumidex_read_dropped_files", {{"drop_id", newer[0]["id"]}});
  ASSERT_TRUE(records.is_array()) << records.dump();
  EXPECT_EQ(records[0]["base64"], "QQ==");
}

}  // namespace native_drop_window_test
}  // namespace corvane::app
