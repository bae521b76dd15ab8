// A catalogue model with the members the endpoint tests vary; the rest as a discovered model
// has them.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "services/db/registry_records.h"

namespace corvane::services::endpoints::fixtures {

inline ApiModel model(std::string id, std::uint64_t window = 200000, bool active = true,
                      std::string source = "auto", bool one_m = false) {
  ApiModel m;
  m.id = std::move(id);
  m.name = m.id;
  m.context_window = window;
  m.is_active = active;
  m.source = std::move(source);
  m.supports_1m = one_m;
  return m;
}

}  // namespace corvane::services::endpoints::fixtures
