// What one session's agent runtime sees of the resource views of a run's configuration: the
// view folders that apply to a project directory, the skills found in them, the resource ids a
// session exposes (for capability revocations), the resource counts the session worker
// reports, and the holds on the views.
//
// Folder lists, in the order a session looks them up: the session's own list
// (session_view_roots), else the list prepared for its project directory
// (directory_resource_roots, directories compared component by component, so a trailing
// separator makes no difference), else the default list (default_resource_roots).
//
// Before a run's agent sessions start, prepare_run_runtime_config gives each session key views
// of its resource roots built for this run (through RuntimeViewBuilder, which the extension
// subsystem implements), points each expert at its new view and applies the expert options
// again on top of the session's base options.
//
// Every function reads the file system synchronously on the calling thread (blocking work:
// call it off the io_context threads, or through link_runtime_resources). Missing folders and
// unreadable entries only make the results smaller; the reads fail only by cancellation
// (kWorkCancelled). A cancellation that arrives while a job runs does not stop it early: its
// result is dropped and kWorkCancelled returned.
#pragma once

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/runtime.h"
#include "core/task.h"
#include "core/timeouts.h"
#include "services/diagnostics/diagnostic_context.h"
#include "services/endpoints/session_options.h"
#include "services/extensions/runtime_work.h"

namespace corvane::services::endpoints {

using extensions::kWorkCancelled;
using extensions::RuntimeWork;

inline constexpr std::string_view kExpertViewMissing = "Expert view missing";

// Builds a run's view of one resource root below the links root (the extension subsystem's
// runtime view); its errors end the preparation.
class RuntimeViewBuilder {
 public:
  virtual ~RuntimeViewBuilder() = default;
  virtual Result<std::shared_ptr<RuntimeView>> build(const std::filesystem::path& source,
                                                     const std::filesystem::path& links_root,
                                                     RuntimeWork& work) = 0;
};

// The folder ".runtime-links" of the agent configuration root, ~/.corvane/.claude; the home
// folder's error when it cannot be determined.
Result<std::filesystem::path> runtime_links_root();

// The folders of `directory`'s view: the list stored for an equal directory, else the default
// list (a copy either way).
std::vector<std::filesystem::path> view_directories_for(const AgentRuntimeConfig& config,
                                                        const std::filesystem::path& directory);

// The folders a session looks its resources up in: its own list, else those of its project
// directory, else the default list (a copy).
std::vector<std::filesystem::path> session_view_directories(const AgentRuntimeConfig& config,
                                                            const std::string& session_id);

// The skills of the view of a project directory.
struct ViewSkillScan {
  enum class Kind { found, unavailable, failed };
  Kind kind = Kind::found;
  std::set<std::string> names;  // with `found`: the sub-folder names of each .claude/skills
  std::size_t mcp_server_count = 0;
  std::string error;  // with `failed`: kWorkCancelled
};
// A view folder that does not exist, or a skills folder that cannot be listed, makes the scan
// `unavailable` (names found so far dropped); a view folder without .claude/skills is skipped.
// The flag is read before each folder and each entry.
ViewSkillScan view_skill_names(const AgentRuntimeConfig& config, const std::filesystem::path& directory,
                               const RuntimeWork& work);

// The ids a session's runtime exposes. An expert session: its selected MCP ids and all skill
// ids (team members' included), nothing else. Otherwise the names of every MCP server and the
// entry names of .claude/skills and .claude/plugins of each of the session's view folders.
std::set<std::string> capability_ids(const AgentRuntimeConfig& config, const std::string& session_id);

struct ResourceCounts {
  std::optional<std::size_t> skills;  // distinct skill folder names; none when unknown
  std::size_t mcp_servers = 0;
};
// Counts over the skills view_skill_names finds: the skill count is none when the scan is
// unavailable (a root does not exist or its .claude/skills cannot be listed); a root without
// .claude/skills adds none. kWorkCancelled when the flag is set during the scan.
Result<ResourceCounts> count_directory_resources(const AgentRuntimeConfig& config,
                                                 const std::filesystem::path& directory,
                                                 const RuntimeWork& work);

// Sets the hold of every view in held_views.
void set_view_holds(const AgentRuntimeConfig& config, bool hold);

// The views of every session key (the keys of `sessions`, or the one empty key): an expert's
// own view root, else its working directory's roots, else the default roots, one view per
// distinct root. They go to held_views and session_view_roots; with exactly one key the
// default roots become its view roots and the directory lists are cleared. Then each expert
// is applied again from its session's base options. Errors: kWorkCancelled (before or after),
// the builder's, kExpertViewMissing, or the expert options'.
Result<AgentRuntimeConfig> prepare_run_runtime_config(AgentRuntimeConfig config,
                                                      const std::filesystem::path& links_root,
                                                      RuntimeWork& work, RuntimeViewBuilder& views,
                                                      ExpertTeamRuntime* team_runtime);

// count_directory_resources as a job: kWorkCancelled before or after, the timing recorded.
Result<ResourceCounts> count_runtime_resources(const AgentRuntimeConfig& config,
                                               const std::filesystem::path& directory,
                                               RuntimeWork& work);

// prepare_run_runtime_config on the blocking pool with runtime_links_root() and `context` as the
// blocking thread's diagnostic context; a job the pool refused ends with its text. The builder
// and team runtime must outlive the job.
Task<Result<AgentRuntimeConfig>> link_runtime_resources(Runtime& runtime, DiagnosticContext context,
                                                        AgentRuntimeConfig config,
                                                        std::shared_ptr<RuntimeWork> work,
                                                        std::shared_ptr<RuntimeViewBuilder> views,
                                                        std::shared_ptr<ExpertTeamRuntime> team_runtime);

}  // namespace corvane::services::endpoints
