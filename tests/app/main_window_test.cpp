// The main window's settings, the application menu, and where a page's request for a new
// window goes.
#include "app/main_window.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <sys/stat.h>

#include <fstream>

#include "commands/context/app_state.h"
#include "app_test_util.h"
#include "services/db/db_test_util.h"
#include "core/runtime.h"
#include "platform/shell/window_server.h"
#include "platform/window/window.h"
#include "services/account/signin.h"

namespace corvane::app {
namespace {

using nlohmann::json;

TEST(LumidexTracePage, SameOriginAndTracePathOnly) {
  struct Case {
    const char* base;
    const char* requested;
    bool trace;
  };
  // The origin has to match after normalising, so an upper-case host with port 443 still counts
  // for https, while port 8443 or plain http does not. The path has to be the base path plus
  // "/trace", with one more slash at most: base "/app//" wants "/app/trace". Query and fragment
  // are ignored. A base that cannot be parsed or a relative request gives false.
  const Case cases[] = {
      {"https://lumidex.example.com", "https://lumidex.example.com/trace", true},
      {"https://lumidex.example.com", "https://lumidex.example.com/trace/", true},
      {"https://lumidex.example.com/", "https://lumidex.example.com/trace?id=1#top", true},
      {"https://lumidex.example.com/app//", "https://lumidex.example.com/app/trace", true},
      {"https://lumidex.example.com", "https://LUMIDEX.example.com:443/trace", true},
      {"http://10.0.0.5:8080/web", "http://10.0.0.5:8080/web/trace", true},
      {"https://lumidex.example.com", "https://lumidex.example.com/", false},
      {"https://lumidex.example.com", "https://lumidex.example.com/trace//", false},
      {"https://lumidex.example.com", "https://lumidex.example.com/trace/x", false},
      {"https://lumidex.example.com", "https://lumidex.example.com:8443/trace", false},
      {"https://lumidex.example.com", "http://lumidex.example.com/trace", false},
      {"https://lumidex.example.com", "https://other.example.com/trace", false},
      {"https://lumidex.example.com/app", "https://lumidex.example.com/trace", false},
      {"not a url", "https://lumidex.example.com/trace", false},
      {"https://lumidex.example.com", "/trace", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_lumidex_trace_page(c.base, c.requested), c.trace) << c.base << " " << c.requested;
}

// Supplies a started window server and an application state that points to it, and collects the
// payload of each open-page event in "opened". No desktop window exists in these tests.
class MainWindow : public ::testing::Test {
 protected:
  MainWindow() : server(io) {
    // This is an EXPECT because a constructor cannot use the fatal ASSERT macros, which return
    // from the function they stand in.
    EXPECT_TRUE(server.start().ok());
    // The state holds plain pointers to the fixture's runtime and server. It is declared after
    // both and so is destroyed before them.
    state.runtime = &rt;
    state.window_server = &server;
    server.listen(std::string(kLumidexOpenPageEvent),
                  [this](std::string_view, const json& payload) { opened.push_back(payload); });
  }
  // The listener writes to "opened", which is destroyed before the server. The server is stopped
  // here, while all members still exist.
  ~MainWindow() override { server.stop(); }

  // Has to stay above the server, which is constructed from it.
  boost::asio::io_context io;
  Runtime rt;
  shell::WindowServer server;
  commands::AppState state;
  std::vector<json> opened;
};

TEST_F(MainWindow, SettingsAndMenu) {
  platform::WindowOptions o = create_main_window(state, build_app_menu());
  EXPECT_EQ(o.label, "main");
  EXPECT_EQ(o.title, "Corvane");
  // The page opens on a window ticket of its own (what it binds is the window server's test).
  EXPECT_TRUE(o.url.starts_with(server.url() + "&w=")) << o.url;
  // The address is longer than the server's by 3 characters for "&w=" and 64 for the ticket.
  EXPECT_EQ(o.url.size(), server.url().size() + 3 + 64);
  EXPECT_NE(create_main_window(state, {}).url, o.url) << "each window gets its own ticket";
  // Without an app data folder nothing is kept; with one, the website data lives inside it.
  EXPECT_EQ(o.website_data_dir, "");
  // The options in "o" were made before this line, which is why their folder is empty. Only
  // options made from now on see the new value.
  state.app_data_dir = "/data/com.corvane.app";
  EXPECT_EQ(create_main_window(state, {}).website_data_dir, "/data/com.corvane.app/webview");
  EXPECT_EQ(o.origin, server.origin());
  EXPECT_EQ(std::tie(o.width, o.height, o.min_width, o.min_height),
            std::make_tuple(1200, 800, 800, 600));
  EXPECT_TRUE(o.maximized);
  EXPECT_TRUE(o.on_new_window && o.on_download_requested && o.on_download_finished &&
              o.on_focus_failed && o.on_menu_item);

  std::vector<std::string> submenus, custom;
  // Only the custom items are collected, because their ids are what on_menu_item receives. Items
  // of other kinds are passed over.
  for (const auto& s : o.menu) {
    submenus.push_back(s.text);
    for (const auto& item : s.items)
      if (item.kind == platform::MenuItemSpec::Kind::custom) custom.push_back(item.id);
  }
  EXPECT_EQ(submenus, (std::vector<std::string>{"应用", "编辑", "视图", "窗口"}));
  EXPECT_EQ(custom, (std::vector<std::string>{"about", "settings", "reload", "toggle-fullscreen"}));
  // Without a window every menu action is a no-op.
  for (const auto& id : custom) o.on_menu_item(id);
}

TEST_F(MainWindow, NewWindowRequestsNeverOpenAWindow) {
  const std::optional<std::string> base = "https://lumidex.example.com/app";
  // The address goes to the page as it was asked for, with its closing slash, although that slash
  // does not matter for recognising the trace page.
  handle_new_window_request(state, base, "https://lumidex.example.com/app/trace/");
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0], (json{{"href", "https://lumidex.example.com/app/trace/"}}));

  // Everything else goes to the desktop's opener (a recording stand-in here), which is never
  // given anything but http, https and mailto.
  services::test::TempDir dir;
  const auto record = dir.path() / "opened";
  std::ofstream(dir.path() / "xdg-open")
      << "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" << record.string() << "'\n";
  ::chmod((dir.path() / "xdg-open").c_str(), 0755);
  test::ScopedEnv path("PATH", (dir.path().string() + ":/usr/bin:/bin").c_str());
  handle_new_window_request(state, base, "file:///etc/passwd");
  // The path is that of the trace page but the port is not the base's, so the address goes to the
  // opener and not to the page.
  handle_new_window_request(state, base, "https://lumidex.example.com:444/app/trace");
  // The first opener has to have run before the second request goes out. Otherwise the two
  // processes could append their lines in either order.
  ASSERT_TRUE(test::wait_for_file(record));
  handle_new_window_request(state, std::nullopt, "mailto:team@example.com");
  std::string lines;
  // The shell creates the record before anything is written to it, so its existence is not enough.
  // This waits for two whole lines, at most 300 times 10 ms, about 3 seconds.
  for (int i = 0; i < 300 && std::count(lines.begin(), lines.end(), '\n') < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    lines = services::test::read_file(record);
  }
  // The comparison is exact, so it also shows that the file address never reached the opener,
  // although it was asked for first.
  EXPECT_EQ(lines, "https://lumidex.example.com:444/app/trace\nmailto:team@example.com\n");
  EXPECT_EQ(opened.size(), 1u);
}

}  // namespace
}  // namespace corvane::app

namespace corvane::app {
namespace main_window_sign_in_test {

// Without a desktop window (a headless run, a build without one) there is no sign-in window:
// the labelled window answers that, and the sign-in page a page asks for under its name goes to
// the browser like any other address. Only the configured page counts as the sign-in page.
TEST(MainWindowSignIn, WithoutADesktopWindowTheSignInPageGoesToTheBrowser) {
  platform::LabelledWindowOptions o;
  o.label = "enterprise-auth";
  o.url = "https://sso.example/wwopen/sso/qrConnect?appid=c";
  // Without a window the call has to return an error. It must not report a success for a window
  // that nobody sees.
  Status none = platform::open_labelled_window(o);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message, "no window");

  Runtime rt;
  commands::AppState state;
  state.runtime = &rt;
  // The state has no account at this point, and the check has to answer false for that too.
  EXPECT_FALSE(is_sign_in_page(state, o.url)) << "no sign-in configured";
  state.account = std::make_shared<services::AccountState>();
  // The page is configured by its address without a query. The "c" that follows is the appid a
  // request has to carry to match.
  state.account->addresses.sign_in_page = services::SignInPage{"https://sso.example/wwopen/sso/qrConnect", "c", "a", "r"};
  // Only the first address matches. The others lack the query, have a longer last segment, add a
  // segment, or carry the sign-in address inside the query of another host, so looking for the
  // address anywhere in the text would not do.
  const struct {
    std::string url;
    bool sign_in;
  } cases[] = {
      {"https://sso.example/wwopen/sso/qrConnect?appid=c", true},
      {"https://sso.example/wwopen/sso/qrConnect", false},
      {"https://sso.example/wwopen/sso/qrConnectX?appid=c", false},
      {"https://sso.example/wwopen/sso/qrConnect/x?appid=c", false},
      {"https://evil.example/?u=https://sso.example/wwopen/sso/qrConnect?appid=c", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_sign_in_page(state, c.url), c.sign_in) << c.url;

  services::test::TempDir dir;
  const auto record = dir.path() / "opened";
  std::ofstream(dir.path() / "xdg-open") << "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" << record.string() << "'\n";
  ::chmod((dir.path() / "xdg-open").c_str(), 0755);
  test::ScopedEnv path("PATH", (dir.path().string() + ":/usr/bin:/bin").c_str());
  // The request comes under the sign-in window's name and for the configured page, the one
  // combination that could ask for a sign-in window. With no desktop window it has to end at the
  // opener.
  handle_new_window_request(state, std::nullopt, o.url, std::string(services::kEnterpriseAuthLabel));
  ASSERT_TRUE(test::wait_for_file(record));
  std::string lines;
  // The record can exist while it is still empty, so the loop waits for the end of the line, again
  // for about 3 seconds at most.
  for (int i = 0; i < 300 && lines.find('\n') == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    lines = services::test::read_file(record);
  }
  // The opener gets the address unchanged, query included, and only once.
  EXPECT_EQ(lines, o.url + "\n");
}

}  // namespace main_window_sign_in_test
}  // namespace corvane::app
