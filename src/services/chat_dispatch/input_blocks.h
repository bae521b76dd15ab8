// The content blocks of a chat input and the check of its pictures.
//
// Blocks are a JSON array stored with a message or passed with a command; anything that is not
// an array counts as no blocks. Only elements that are objects with "type" equal to the text
// "image" are examined; every other element passes unchanged and in its place.
//
// An image block has two forms:
//   stored form (as the window saves it): {"type":"image","url":"data:<media>;base64,<payload>"}
//   send form (what goes to the agent):   {"type":"image","mimeType":"<media>","data":"<payload>"}
// Accepted media types, byte for byte: image/png, image/jpeg, image/gif, image/webp. The payload
// is canonical standard base64 with padding. Every picture is decoded in full, and its pixel
// buffer size is checked from the header's dimensions against kImageDecodeLimit before anything
// is allocated for it, so a small file announcing a huge picture is refused cheaply.
//
// Every failure answers the one text kInputImageInvalid. Pure functions, thread-safe; decoding
// a large picture takes time, so callers on the io threads run them on the blocking pool.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "services/db/session_records.h"

namespace corvane::services::chat_dispatch {

inline constexpr std::string_view kInputImageInvalid =
    "INPUT_IMAGE_INVALID: 图片格式不支持或内容损坏，请移除后重新粘贴";

// The most memory one decoded picture may take.
inline constexpr std::uint64_t kImageDecodeLimit = 512ull * 1024 * 1024;

// What a user message becomes for sending: its text and its blocks in send form (none when
// there were none or the converted list is empty).
struct PromptInput {
  std::string content;
  std::optional<nlohmann::json> blocks;
};

// Converts a saved or drafted user message (stored form) to its send form; other fields of the
// message are dropped. No partial result: the whole converted list, or the error.
Result<PromptInput> validate_input_blocks(Message message);

// Checks the image blocks of a list already in send form (absent: nothing to check).
Status check_image_blocks(const std::optional<nlohmann::json>& blocks);

// Checks one picture: the media type, the base64 payload, the signature against the media
// type, then a full decode under kImageDecodeLimit.
Status validate_image_payload(std::string_view media_type, std::string_view payload);

}  // namespace corvane::services::chat_dispatch
