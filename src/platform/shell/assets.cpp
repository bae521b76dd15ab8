/*
 * Finds an embedded file by its exact request path and derives a content type from the end of a
 * path, each by a linear scan of a static table.
 */
#include "platform/shell/assets.h"

#include <cstring>

namespace corvane::shell {

// The query must be cut off beforehand: "/index.html?w=1" would match nothing.
const EmbeddedAsset* find_asset(std::string_view path) {
  if (path == "/" || path.empty()) path = "/index.html";
  for (std::size_t i = 0; i < kEmbeddedAssetCount; ++i)
    if (path == kEmbeddedAssets[i].path) return &kEmbeddedAssets[i];
  return nullptr;
}

std::string_view content_type_for(std::string_view path) {
  struct Entry {
    std::string_view ext, type;
  };
  static constexpr Entry kTypes[] = {
      {".html", "text/html; charset=utf-8"},  {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"}, {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},          {".svg", "image/svg+xml"},
      {".png", "image/png"},                  {".ico", "image/x-icon"},
      {".jpg", "image/jpeg"},                 {".woff2", "font/woff2"},
      {".woff", "font/woff"},                 {".ttf", "font/ttf"},
      {".wasm", "application/wasm"},          {".txt", "text/plain; charset=utf-8"},
      {".map", "application/json"},
  };
  // The size check keeps the subtraction from wrapping on short paths. The dot is part of each
  // extension, so "/a.mjs" does not match ".js", and "/app.js.map" gives application/json. Case
  // matters.
  for (const auto& e : kTypes)
    if (path.size() >= e.ext.size() && path.substr(path.size() - e.ext.size()) == e.ext) return e.type;
  return "application/octet-stream";
}

}  // namespace corvane::shell
