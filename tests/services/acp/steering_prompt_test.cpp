// The prompt a steering draft becomes: its text always first, text and image blocks converted,
// other blocks left out, pictures only where the endpoint takes them.
#include "acp/worker/steering_prompt.h"

#include <gtest/gtest.h>

namespace corvane::acp::worker {
namespace steering_prompt_test {

using nlohmann::json;

// A 1x1 PNG.
constexpr const char* kPng =
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==";

// A null blocks value stays a JSON null, which the first case uses for a draft without blocks.
json draft(const std::string& content, json blocks) {
  return {{"inputId", "i1"}, {"sessionId", "s1"}, {"content", content}, {"blocks", std::move(blocks)}};
}

TEST(SteeringPrompt, BuildsTextFirstAndConvertsOnlyTextAndImages) {
  // The builder splits this URL: image/png, between "data:" and ";", becomes mimeType, and what
  // follows the comma becomes data.
  const json image = {{"type", "image"}, {"url", std::string("data:image/png;base64,") + kPng}};
  struct Case {
    const char* what;
    json draft;
    bool images;
    std::string expected;  // the prompt's JSON, or the error text
  };
  // One bad block fails the whole prompt, while a block of another kind is only skipped: the four
  // blocks after "x" (an audio type, no type at all, a numeric type, a text) add just one text
  // entry.
  const Case cases[] = {
      {"text only", draft("hello", nullptr), false, R"([{"type":"text","text":"hello"}])"},
      {"empty text and a picture", draft("", json::array({image})), true,
       std::string(R"([{"type":"text","text":""},{"type":"image","data":")") + kPng + R"(","mimeType":"image/png"}])"},
      {"a picture where none may go", draft("x", json::array({image})), false, kSteerImagesUnsupported},
      {"other blocks left out", draft("x", json::array({{{"type", "audio"}}, {{"kind", "text"}}, {{"type", 3}},
                                                        {{"type", "text"}, {"text", "more"}}})),
       false, R"([{"type":"text","text":"x"},{"type":"text","text":"more"}])"},
      {"a text block without text", draft("x", json::array({{{"type", "text"}}})), false, kSteerBlockInvalid},
      {"a broken picture", draft("x", json::array({{{"type", "image"}, {"url", "data:image/png;base64,AAAA"}}})),
       true, "INPUT_IMAGE_INVALID: 图片格式不支持或内容损坏，请移除后重新粘贴"},
  };
  for (const Case& c : cases) {
    auto built = build_steering_prompt(c.draft, c.images);
    // The texts are compared byte for byte, so key order counts: "type" must come before "data"
    // and "text", which a key-sorting json object would not give.
    EXPECT_EQ(built.ok() ? built->dump() : built.error().text(), c.expected) << c.what;
  }
}

TEST(SteeringPrompt, FindsImageBlocks) {
  EXPECT_FALSE(blocks_contain_image(std::nullopt));
  EXPECT_FALSE(blocks_contain_image(json::array()));
  // Only the type decides; the word image as a text value does not count.
  EXPECT_FALSE(blocks_contain_image(json::array({{{"type", "text"}, {"text", "image"}}})));
  // The search goes on past the first block and does not mind that the text block has no text.
  EXPECT_TRUE(blocks_contain_image(json::array({{{"type", "text"}}, {{"type", "image"}}})));
}

}  // namespace steering_prompt_test
}  // namespace corvane::acp::worker
