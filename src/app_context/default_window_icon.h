// The default window icon: the application icon's 16 x 16 image as plain pixels.
//
// The bytes are written by scripts/make-icons.mjs together with resources/icons, so they are
// exactly what resources/icons/16x16.png decodes to: 4 bytes a pixel (red, green, blue, alpha,
// not premultiplied), rows from the top. Constant data; refer to it, never copy it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace corvane::app_context {

inline constexpr std::uint32_t kDefaultWindowIconSize = 16;
inline constexpr std::size_t kDefaultWindowIconBytes =
    std::size_t{kDefaultWindowIconSize} * kDefaultWindowIconSize * 4;

extern const std::array<std::uint8_t, kDefaultWindowIconBytes> kDefaultWindowIconRgba;

}  // namespace corvane::app_context
