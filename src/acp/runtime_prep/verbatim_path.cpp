/*
 * Compares the path's text form with the prefix and builds a new path only on a match, so any
 * other path keeps its original bytes.
 */
#include "acp/runtime_prep/verbatim_path.h"

#include <string>
#include <string_view>

#include "core/text.h"

namespace corvane::acp {

std::filesystem::path strip_verbatim_prefix(std::filesystem::path path) {
  constexpr std::string_view kPrefix = "\\\\?\\";
  std::string text = from_utf8_lossy(path.native());
  if (text.size() >= kPrefix.size() && std::string_view(text).substr(0, kPrefix.size()) == kPrefix) {
    return std::filesystem::path(text.substr(kPrefix.size()));
  }
  return path;
}

}  // namespace corvane::acp
