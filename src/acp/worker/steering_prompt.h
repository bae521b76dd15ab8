// The prompt a stored steering input becomes: its text first (also when empty), then its text and
// image blocks as ACP content. The submission checks a draft with it before anything is stored;
// the worker builds the prompt it sends with it.
//
// Pure functions, thread-safe; pictures are decoded in full, so callers on the io threads run
// them on the blocking pool when a draft may hold images.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>

#include "core/error.h"

namespace corvane::acp::worker {

inline constexpr const char* kSteerImagesUnsupported = "STEER_IMAGES_UNSUPPORTED: 当前端点不支持图片引导";
inline constexpr const char* kSteerBlockInvalid = "STEER_BLOCK_INVALID";

// `draft` is a stored QueueDraft object. Blocks of another type (or none) are left out. Refusals:
// the picture check's "INPUT_IMAGE_INVALID: ...", "STEER_IMAGES_UNSUPPORTED: 当前端点不支持图片引导"
// for an image without `images_allowed`, "STEER_BLOCK_INVALID" for a text or image block that is
// no ACP content block.
Result<nlohmann::ordered_json> build_steering_prompt(const nlohmann::json& draft, bool images_allowed);

// Whether some element is an object whose "type" is the text "image".
bool blocks_contain_image(const std::optional<nlohmann::json>& blocks);

}  // namespace corvane::acp::worker
