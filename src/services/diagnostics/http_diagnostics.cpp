#include "services/diagnostics/http_diagnostics.h"

#include <algorithm>
#include <array>
#include <utility>

#include "services/redaction/redactor.h"

namespace corvane::services {
namespace {

// A header value that could carry control bytes or another encoding is left out rather than
// written into a record that is read as text.
bool is_visible_ascii(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u == '\t' || (u >= 0x20 && u <= 0x7E);
  });
}

}  // namespace

nlohmann::json http_error_diagnostics(const HttpResponse& response, std::string_view url,
                                      std::uint64_t elapsed_ms) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 3> kHeaders = {{
      {"x-vss-e2eid", "vssE2eId"},
      {"x-tfs-session", "tfsSessionId"},
      {"x-ms-request-id", "requestId"},
  }};
  nlohmann::json out = nlohmann::json::object();
  out["url"] = scrub_url(redact_diagnostic_text(url));
  out["httpStatus"] = response.status;
  out["elapsedMs"] = elapsed_ms;
  for (const auto& [header, key] : kHeaders) {
    auto value = response.header(header);
    if (value && is_visible_ascii(*value)) out[std::string(key)] = std::string(*value);
  }
  return out;
}

}  // namespace corvane::services
