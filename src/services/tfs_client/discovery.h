// Which project collections a server offers and which of them the token may read, and the
// projects of one collection, for the settings form. Nothing is stored here.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/record_codec.h"
#include "core/task.h"
#include "services/tfs_client/config_row.h"
#include "services/tfs_client/rest.h"

namespace corvane::services::tfs {

inline constexpr std::string_view kFallbackCollection = "DefaultCollection";

// The keys of the first `"collections":{...}` object in the administration page, each once, in
// byte order; empty when there is none or it does not read as a JSON object.
std::vector<std::string> extract_admin_collections(std::string_view page);

struct TfsProject {
  std::string id;
  std::string name;

  static constexpr auto json_fields() {
    return json_record<TfsProject>("TfsProject", json_field("id", &TfsProject::id),
                                   json_field("name", &TfsProject::name));
  }
};

// The REST list when it names any collection (all readable); else the administration page's
// names, else "DefaultCollection", each then checked by asking for its projects (a failed check
// is recorded with phase "verify_collection"). Fails only when the list request gets no answer
// or a 2xx answer that is not JSON.
Task<Result<std::vector<TfsCollection>>> fetch_collections(Database& db, TfsHttp http,
                                                           std::string server_url,
                                                           std::string pat_token);

Task<Result<std::vector<TfsProject>>> fetch_projects(Database& db, TfsHttp http,
                                                     std::string server_url, std::string pat_token,
                                                     std::string collection);

}  // namespace corvane::services::tfs
