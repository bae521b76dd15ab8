// The pure checks of chat dispatch: hand-off block removal, expert skills and slash commands,
// and the two selection checks with their texts.
#include <gtest/gtest.h>

#include "services/chat_dispatch/dispatch_support.h"
#include "services/db/credential_codec.h"
#include "services/db/db_test_util.h"

namespace corvane::services::chat_dispatch {
namespace dispatch_support_test {

using nlohmann::json;

// Turns a check's outcome into one string, so the tables can hold "ok" next to the exact refusal
// texts.
std::string answer(const Status& s) { return s.ok() ? "ok" : s.error().text(); }

TEST(DispatchSupport, HandoffBlocksAreDroppedAndAnEmptyListBecomesAbsent) {
  const json text = {{"type", "text"}, {"text", "a"}};
  const json handoff = {{"type", "expert_handoff"}, {"ref", 1}};
  // The type has to match as a whole. One that merely begins with expert_handoff stays in the
  // list.
  const json prefixed = {{"type", "expert_handoff_v2"}};
  EXPECT_FALSE(strip_handoff_blocks(std::nullopt));
  EXPECT_EQ(*strip_handoff_blocks(json::array({text, handoff})), json::array({text}));
  // A list that becomes empty and one that was empty from the start both come back as absent, not
  // as an empty array.
  EXPECT_FALSE(strip_handoff_blocks(json::array({handoff})));
  EXPECT_FALSE(strip_handoff_blocks(json::array()));
  EXPECT_EQ(*strip_handoff_blocks(json::array({prefixed, handoff, text})),
            json::array({prefixed, text}));
}

TEST(DispatchSupport, ExpertSkillNames) {
  ExpertSkills skills;
  // The selection's order decides: s2 gives deploy, "missing" has no name and is dropped, s1 gives
  // review. The further names follow, where review is already present and lint counts once.
  skills.selected_ids = {"s2", "missing", "s1"};
  skills.name_by_id = {{"s1", "review"}, {"s2", "deploy"}};
  skills.further_names = {"review", "lint", "lint"};
  EXPECT_EQ(expert_skill_names(skills), (std::vector<std::string>{"deploy", "review", "lint"}));
  // With no names to look up, the selected ids add nothing and only the further names remain.
  skills.name_by_id.clear();
  EXPECT_EQ(expert_skill_names(skills), (std::vector<std::string>{"review", "lint"}));
}

TEST(DispatchSupport, SlashCommandsOfExpertSessions) {
  const std::vector<std::string> names = {"review", "deploy"};
  const std::string refusal_prefix = "当前专家未启用 /";
  const std::string refusal_suffix = "，请在专家配置中选择对应 Skill";
  struct Case {
    const char* text;
    std::string expected;
  };
  // Leading blanks are skipped, and a slash counts only at the start of what is left. The name
  // runs to the next white space and is compared with its letter case. "/" and "/ review" have an
  // empty name, so their refusal shows nothing after the slash.
  const Case cases[] = {
      {"  /review the diff please", "ok"},
      {"/deploy", "ok"},
      {"/Review now", refusal_prefix + "Review" + refusal_suffix},
      {"please /unknown later", "ok"},
      {"", "ok"},
      {"   ", "ok"},
      {"/", refusal_prefix + refusal_suffix},
      {"/ review", refusal_prefix + refusal_suffix},
      {"/review\u3000next", "ok"},  // an ideographic space ends the name
      {"/部署 x", refusal_prefix + "部署" + refusal_suffix},
  };
  for (const Case& c : cases)
    EXPECT_EQ(answer(check_expert_slash_command(c.text, names)), c.expected) << c.text;
  // An empty name is looked up like any other, so a list that holds one lets a bare slash through.
  EXPECT_EQ(answer(check_expert_slash_command("/", {""})), "ok");
}

TEST(DispatchSupport, AutoEndpointAndConnectionChecks) {
  const std::string auto_outside =
      "AUTO_ENDPOINT_MISMATCH: Auto 仅允许在当前会话端点内选择模型，请重新选择模型";
  const std::string model_off = "MODEL_SELECTION_FAILED: 模型不属于当前端点或已禁用，请重新选择模型";
  EXPECT_EQ(answer(check_auto_endpoint("e1", "e1", true, std::nullopt)), "ok");
  EXPECT_EQ(answer(check_auto_endpoint("e1", "e1", true, std::string("e1"))), "ok");
  // The endpoint mismatch wins over an inactive model.
  EXPECT_EQ(answer(check_auto_endpoint("e1", "e2", false, std::string("e1"))), auto_outside);
  // Here the first argument is the one that differs from the fourth, and an active model does not
  // help.
  EXPECT_EQ(answer(check_auto_endpoint("e2", "e1", true, std::string("e1"))), auto_outside);
  // Without a fourth argument the mismatch text does not come up. The last check of this test gets
  // the same model text with equal endpoints, so the false flag is enough for it.
  EXPECT_EQ(answer(check_auto_endpoint("e1", "e2", false, std::nullopt)), model_off);

  const std::string endpoint_changed =
      "AUTO_ENDPOINT_MISMATCH: 会话端点已变更，已阻止模型派发，请重新发送";
  const std::string connection_changed = "MODEL_SELECTION_FAILED: 会话连接已变更，请重新发送";
  EXPECT_EQ(answer(check_dispatch_connection(std::string("e1"), std::string("e1"), true)), "ok");
  // Two absent endpoints count as unchanged, while absent against e1 counts as a change.
  EXPECT_EQ(answer(check_dispatch_connection(std::nullopt, std::nullopt, true)), "ok");
  EXPECT_EQ(answer(check_dispatch_connection(std::nullopt, std::string("e1"), true)),
            endpoint_changed);
  // Both things are wrong here, and the endpoint text comes first. The connection text appears
  // only when the endpoints agree.
  EXPECT_EQ(answer(check_dispatch_connection(std::string("e2"), std::string("e1"), false)),
            endpoint_changed);
  EXPECT_EQ(answer(check_dispatch_connection(std::string("e1"), std::string("e1"), false)),
            connection_changed);
  // The logging step hands the status on, so the caller still gets the refusal with its text
  // unchanged.
  EXPECT_EQ(answer(log_selection_rejection(check_auto_endpoint("e1", "e1", false, std::nullopt))),
            model_off);
}

TEST(DispatchSupport, TheSentKeyIsDecodedAndAnUndecodableStoredKeyFailsClosed) {
  auto codec = services::test::test_codec();
  // The "key:" prefix keeps a returned key from being mistaken for an error text.
  auto answer_of = [&](const std::string& stored) {
    auto r = dispatch_api_key(*codec, stored);
    return r.ok() ? "key:" + *r : r.error().text();
  };
  EXPECT_EQ(answer_of(codec->encode("sk-live")), "key:sk-live");
  // Text without the cvenc: marker is taken as a plain key and returned as it stands.
  EXPECT_EQ(answer_of("sk-plain-legacy"), "key:sk-plain-legacy");
  EXPECT_EQ(answer_of(""), "API 端点未携带有效凭证，请先登录或配置 API Key");
  // An empty key is refused after decoding too, with the same text as an empty stored value.
  EXPECT_EQ(answer_of(codec->encode("")), "API 端点未携带有效凭证，请先登录或配置 API Key");
  // Encoded under another key, or damaged: refused, and the stored text never comes back.
  auto other = services::CredentialCodec::with_key(services::CredentialCodec::Key{});
  const std::string foreign = other->encode("sk-other");
  EXPECT_EQ(answer_of(foreign), "API_KEY_UNREADABLE: 已保存的 API Key 无法解密，请重新输入");
  // Text that begins with cvenc: does not fall back to being a plain key, whether its version is
  // v2 or v9. Otherwise the encoded text itself would be sent as the key.
  EXPECT_EQ(answer_of("cvenc:v2:AAAA"), "API_KEY_UNREADABLE: 已保存的 API Key 无法解密，请重新输入");
  EXPECT_EQ(answer_of("cvenc:v9:AAAA"), "API_KEY_UNREADABLE: 已保存的 API Key 无法解密，请重新输入");
}

}  // namespace dispatch_support_test
}  // namespace corvane::services::chat_dispatch
