// The web front end's files, embedded gzip-compressed at build time.
#pragma once

#include <cstddef>
#include <string_view>

namespace corvane::shell {

struct EmbeddedAsset {
  const char* path;            // "/index.html", "/assets/index-abc.js"
  const unsigned char* gzip;   // gzip-compressed bytes
  std::size_t gzip_size;
  std::size_t raw_size;
};

extern const EmbeddedAsset kEmbeddedAssets[];
extern const std::size_t kEmbeddedAssetCount;

// The asset for a request path ("/" maps to "/index.html"), or nullptr.
const EmbeddedAsset* find_asset(std::string_view path);
// Content type by file extension, "application/octet-stream" when unknown.
std::string_view content_type_for(std::string_view path);

}  // namespace corvane::shell
