// The details of one failed HTTP answer as diagnostic records carry them: the address (its
// credentials and credential-like query values hidden), the status, how long the request took
// and the server's correlation identifiers, so that a failure can be found in the server's own
// logs. Reads only the status and the headers, never the body.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string_view>

#include "core/http_client.h"

namespace corvane::services {

// {"url", "httpStatus", "elapsedMs"} and, when the answer carries them with a value of visible
// ASCII and tabs only, "vssE2eId" (x-vss-e2eid), "tfsSessionId" (x-tfs-session) and
// "requestId" (x-ms-request-id), in that order.
nlohmann::json http_error_diagnostics(const HttpResponse& response, std::string_view url,
                                      std::uint64_t elapsed_ms);

}  // namespace corvane::services
