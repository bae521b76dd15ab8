// The Lumidex inbox commands as the window reaches them (the receipt's arguments, the start
// without a user, the stops), the download save against the save dialog's grants, and the
// configuration of the frames' drop bridge.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "app/command_test_util.h"
#include "app/drop_bridge.h"
#include "commands/context/dialog_grants.h"
#include "core/base64.h"
#include "services/auth/auth_state.h"

namespace corvane::app {
namespace lumidex_notification_commands_test {

using nlohmann::json;
namespace fs = std::filesystem;

// Reads the file byte for byte, zero bytes included. A file that cannot be opened gives an empty
// string.
std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Runs the commands inside the test process, on the state that CommandTest provides.
class LumidexNotificationCommands : public test::CommandTest {
 protected:
  void SetUp() override {
    test::CommandTest::SetUp();
    // Every test gets a new fixture and with it an empty set of grants, so a path granted in one
    // test cannot help another.
    state.dialog_grants = std::make_unique<commands::DialogGrants>();
  }
  // Gives the error's text, or "ok" when the command succeeded. Comparing with "ok" by EXPECT_NE
  // therefore accepts any error.
  std::string error_of(std::string_view name, json args) {
    auto r = call(name, std::move(args));
    return r ? std::string("ok") : r.error().text();
  }
};

TEST_F(LumidexNotificationCommands, StartNeedsAUserAndStopsAlwaysAnswerNull) {
  EXPECT_EQ(error_of("lumidex_notification_start", json::object()), "未登录");
  // Before this line there was no auth service at all. Now there is one with nobody signed in, and
  // the answer has to be the same.
  state.auth = std::make_shared<services::AuthService>();
  EXPECT_EQ(error_of("lumidex_notification_start", json::object()), "未登录");
  // The blank id is reported although nobody is signed in, so the argument is checked before the
  // user. With the id "x" the missing user is what remains.
  EXPECT_EQ(error_of("lumidex_notification_cancel", {{"interaction_id", "   "}}), "待办 ID 不能为空");
  EXPECT_EQ(error_of("lumidex_notification_cancel", {{"interaction_id", "x"}}), "未登录");
  // Nothing was started, so both rounds stop an idle service. The second shows that stopping again
  // is no error either.
  for (int i = 0; i < 2; ++i) {
    auto stopped = call("lumidex_notification_stop");
    ASSERT_TRUE(stopped) << stopped.error().text();
    EXPECT_TRUE(stopped->is_null());
  }
}

TEST_F(LumidexNotificationCommands, ObserveArgumentsAreChecked) {
  // A complete set of arguments that is accepted, with a null event_id allowed. Each refused case
  // below changes a single member of it, so a refusal can only come from that member.
  const json good = {{"generation", 0}, {"phase", "badge_committed"}, {"observed_at_ms", 5},
                     {"interaction_ids", json::array({"a"})}, {"event_id", nullptr}};
  auto answered = call("lumidex_notification_observe", good);
  ASSERT_TRUE(answered) << answered.error().text();
  EXPECT_TRUE(answered->is_null());
  // In turn: a fraction where a whole number is needed, a negative generation, a list item that is
  // not a string, and an event id that is neither string nor null.
  const std::pair<const char*, json> refused[] = {
      {"observed_at_ms", 1.5}, {"generation", -1}, {"interaction_ids", json::array({1})}, {"event_id", 3}};
  for (const auto& [key, value] : refused) {
    json args = good;
    args[key] = value;
    EXPECT_FALSE(call("lumidex_notification_observe", args)) << key;
  }
}

TEST_F(LumidexNotificationCommands, DownloadWritesOnlyAGrantedPathOnce) {
  const fs::path target = data.path() / "saved.bin";
  // The folder exists and could be written to; the path is refused because no grant was given for
  // it.
  EXPECT_EQ(error_of("lumidex_save_download", {{"filename", target.string()}, {"data", json::array({1, 2})}}),
            "下载保存路径无效");
  EXPECT_FALSE(fs::exists(target));
  EXPECT_EQ(error_of("lumidex_save_download", {{"filename", "relative.bin"}, {"data", json::array()}}),
            "下载保存路径无效");

  state.dialog_grants->grant(target);
  // The blanks around the name are removed before it is compared with the grant, and the answer is
  // the trimmed path.
  auto written = call("lumidex_save_download", {{"filename", "  " + target.string() + " "}, {"data", json::array({0, 255, 65})}});
  ASSERT_TRUE(written) << written.error().text();
  EXPECT_EQ(*written, json(target.string()));
  // The literal is split because "A" is a hexadecimal digit and would otherwise become part of the
  // \xff escape. The length 3 is given because the string would end at its leading zero byte
  // without it.
  EXPECT_EQ(read_all(target), std::string("\0\xff" "A", 3));
  // The grant is used up.
  EXPECT_EQ(error_of("lumidex_save_download", {{"filename", target.string()}, {"data", json::array({1})}}),
            "下载保存路径无效");

  // The base64 form gives the same bytes; a link planted at the name is replaced, not followed.
  const fs::path victim = data.path() / "victim.txt";
  // If the save followed the link, this text would be overwritten; the last check of this step
  // reads it back.
  std::ofstream(victim) << "keep";
  const fs::path linked = data.path() / "linked.bin";
  fs::create_symlink(victim, linked);
  state.dialog_grants->grant(linked);
  auto via_base64 = call("lumidex_save_download",
                         {{"filename", linked.string()}, {"data_base64", base64_encode(std::string("\0\xff" "A", 3))}});
  ASSERT_TRUE(via_base64) << via_base64.error().text();
  EXPECT_FALSE(fs::is_symlink(linked));
  EXPECT_EQ(read_all(linked), std::string("\0\xff" "A", 3));
  EXPECT_EQ(read_all(victim), "keep");

  // A missing folder fails with the system's text; bad base64 is refused.
  const fs::path nowhere = data.path() / "missing" / "x.bin";
  // The path is granted, so the error has to come from the writing and not from the grant.
  state.dialog_grants->grant(nowhere);
  EXPECT_NE(error_of("lumidex_save_download", {{"filename", nowhere.string()}, {"data", json::array()}}), "ok");
  EXPECT_NE(error_of("lumidex_save_download", {{"filename", target.string()}, {"data_base64", "%%%"}}), "ok");
}

TEST(LumidexDropBridge, ConfigurationFromTheWebBaseUrl) {
  const std::vector<std::string> hosts = {"http://127.0.0.1:4000"};
  // The origin is put in its normal form: the host becomes lower case and port 80 is dropped for
  // http, while 5173 stays. Slashes at the end of the path go, so "/app//" gives "/app" and "/"
  // gives an empty path.
  const std::pair<const char*, const char*> cases[] = {
      {"https://lumidex.corp/app//", R"({"origin":"https://lumidex.corp","path":"/app","hostOrigins":["http://127.0.0.1:4000"]})"},
      {"https://lumidex.corp/", R"({"origin":"https://lumidex.corp","path":"","hostOrigins":["http://127.0.0.1:4000"]})"},
      {"http://LUMIDEX.corp:80", R"({"origin":"http://lumidex.corp","path":"","hostOrigins":["http://127.0.0.1:4000"]})"},
      {"http://127.0.0.1:5173/web", R"({"origin":"http://127.0.0.1:5173","path":"/web","hostOrigins":["http://127.0.0.1:4000"]})"},
  };
  for (const auto& [url, config] : cases) {
    auto built = drop_bridge_config(url, hosts);
    ASSERT_TRUE(built) << url;
    EXPECT_EQ(*built, config) << url;
    const std::string script = build_drop_bridge_script(std::string(url), hosts);
    // The configuration has to stand in the script exactly as built, and the next check makes sure
    // that its placeholder is gone.
    EXPECT_NE(script.find(std::string("const config = ") + config + ";"), std::string::npos);
    EXPECT_EQ(script.find(kDropConfigMarker), std::string::npos);
  }
  // No address, an address that cannot be parsed and a scheme other than http or https each give
  // an empty script, not one with a broken configuration.
  EXPECT_EQ(build_drop_bridge_script(std::nullopt, hosts), "");
  EXPECT_EQ(build_drop_bridge_script(std::string("not a url"), hosts), "");
  EXPECT_EQ(build_drop_bridge_script(std::string("ftp://host/"), hosts), "");
}

}  // namespace lumidex_notification_commands_test
}  // namespace corvane::app
