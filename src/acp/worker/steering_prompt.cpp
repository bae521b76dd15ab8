/*
 * Turns a steering draft in JSON into the ordered array of content blocks for the agent. The draft
 * is first copied into a user message and run through the chat dispatch's input validation; the
 * prompt is then built from the validated message, not from the draft. The first unusable text or
 * image block fails the whole build, so no partial prompt is returned.
 */
#include "acp/worker/steering_prompt.h"

#include <string>
#include <utility>

#include "acp/protocol/content.h"
#include "services/chat_dispatch/input_blocks.h"

namespace corvane::acp::worker {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Null for a non-object, a missing member or a non-string value. The pointer refers into v, so it
// must not outlive it.
const std::string* text_member(const json& v, const char* name) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(name);
  return it != v.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
}

}  // namespace

bool blocks_contain_image(const std::optional<json>& blocks) {
  if (!blocks || !blocks->is_array()) return false;
  for (const json& b : *blocks) {
    const std::string* type = text_member(b, "type");
    if (type && *type == "image") return true;
  }
  return false;
}

Result<ordered_json> build_steering_prompt(const json& draft, bool images_allowed) {
  services::Message message;
  if (const std::string* id = text_member(draft, "inputId")) message.id = *id;
  if (const std::string* session = text_member(draft, "sessionId")) message.session_id = *session;
  message.role = "user";
  if (const std::string* content = text_member(draft, "content")) message.content = *content;
  if (auto b = draft.find("blocks"); draft.is_object() && b != draft.end() && !b->is_null()) message.blocks = *b;
  auto input = services::chat_dispatch::validate_input_blocks(std::move(message));
  if (!input) return std::move(input).error();

  ordered_json prompt = ordered_json::array();
  // The message content leads, followed by the blocks in their order: content "hi" with one image
  // gives a text block, then an image block.
  prompt.push_back(protocol::text_block(input->content));
  if (!input->blocks || !input->blocks->is_array()) return prompt;
  for (const json& block : *input->blocks) {
    const std::string* type = text_member(block, "type");
    // Blocks without a string type, like those of other types, are skipped and not treated as
    // errors.
    if (!type) continue;
    if (*type == "text") {
      const std::string* text = text_member(block, "text");
      if (!text) return Error::from_text(kSteerBlockInvalid);
      prompt.push_back(protocol::text_block(*text));
    } else if (*type == "image") {
      // Tested before the image's members, so a malformed image also reports missing image
      // support.
      if (!images_allowed) return Error::from_text(kSteerImagesUnsupported);
      const std::string* data = text_member(block, "data");
      const std::string* mime = text_member(block, "mimeType");
      if (!data || !mime) return Error::from_text(kSteerBlockInvalid);
      prompt.push_back(protocol::image_block(*data, *mime));
    }
  }
  return prompt;
}

}  // namespace corvane::acp::worker
