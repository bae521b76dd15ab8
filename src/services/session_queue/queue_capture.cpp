#include "services/session_queue/queue_capture.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

#include "core/hash.h"
#include "core/runtime.h"
#include "platform/unique_fd.h"
#include "services/db/database.h"
#include "services/db/project_identity.h"
#include "services/db/registry_records.h"
#include "services/db/registry_store.h"
#include "services/db/session_store.h"
#include "services/db/sqlite.h"
#include "services/experts/expert_snapshot.h"
#include "services/experts/session_binding.h"
#include "services/extensions/config_roots.h"
#include "services/extensions/runtime_fingerprint.h"
#include "services/project_files/file_read.h"
#include "services/rules/rule_files.h"
#include "services/rules/rules_injection.h"

namespace corvane::services::session_queue {
namespace {

namespace fs = std::filesystem;
namespace rules = services::rules;
using nlohmann::json;

constexpr std::string_view kProjectTag = "[项目文件]";
constexpr std::string_view kExternalTag = "[外部文件]";
constexpr std::array<const char*, 4> kRuleSettings{"rules.includeClaudeMd", "rules.includeAgentsMd",
                                                   "rules.disabledProjectRules", "rules.disabledGlobalRules"};

Error unavailable(std::string_view why) { return Error("QUEUE_CONTEXT_UNAVAILABLE", std::string(why)); }

bool ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Runs `f` on the blocking pool when there is one.
template <class F>
Task<std::invoke_result_t<F&>> off_thread(Runtime* runtime, F f) {
  if (runtime) co_return co_await runtime->blocking(std::move(f));
  co_return f();
}

std::string path_text(const fs::path& p) {
  // Paths are bytes; a text of them must stay valid UTF-8 for the fingerprint document.
  return json(p.string()).dump(-1, ' ', false, json::error_handler_t::replace);
}

// Whole file of an instruction candidate: its hash, none when it does not exist.
Result<std::optional<std::string>> hash_instruction_file(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::optional<std::string>();
    return Error("QUEUE_CONTEXT_UNAVAILABLE", "无法核对项目规则");
  }
  auto bytes = project_files::read_regular_file(path, kMaxInstructionFileBytes);
  if (!bytes) return Error("QUEUE_CONTEXT_UNAVAILABLE", "无法核对项目规则");
  return std::optional<std::string>(sha256_hex(*bytes));
}

bool inside(const fs::path& file, const fs::path& root) {
  auto f = file.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++f) {
    if (r->empty()) continue;  // a trailing separator
    if (f == file.end() || *f != *r) return false;
  }
  return true;
}

// The canonical path and the content hash of one reference.
Result<json> hash_reference(const QueueReference& ref, const std::string& project) {
  fs::path target(ref.path);
  if (ref.project) {
    if (!target.is_absolute()) target = fs::path(project) / target;
  } else if (!target.is_absolute()) {
    return unavailable("外部文件引用不是绝对路径");
  }
  std::error_code ec;
  fs::path canonical = fs::canonical(target, ec);
  if (ec) return unavailable("引用文件已失效");
  if (ref.project) {
    fs::path root = fs::canonical(fs::path(project), ec);
    if (ec) return Error("QUEUE_PROJECT_UNAVAILABLE", "");
    if (!inside(canonical, root)) return unavailable("引用文件已超出项目");
  }
  // Opened without blocking: a FIFO or a device is named, looked at and refused, never read.
  platform::UniqueFd fd(::open(canonical.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) return unavailable("无法读取引用文件");
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Error("QUEUE_CONTEXT_UNAVAILABLE", "");
  if (!S_ISREG(st.st_mode)) return unavailable("引用目标不是文件");
  if (static_cast<std::uint64_t>(st.st_size) > kMaxReferencedFileBytes) return unavailable("引用文件过大");
  ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
  Digest digest(Digest::Algorithm::sha256);
  std::string buf(65536, '\0');
  std::uint64_t total = 0;
  for (;;) {
    ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return unavailable("引用文件读取失败");
    if (n == 0) break;
    total += static_cast<std::uint64_t>(n);
    // A file that grows while it is read is held to the same cap.
    if (total > kMaxReferencedFileBytes) return unavailable("引用文件过大");
    digest.update(std::string_view(buf.data(), static_cast<std::size_t>(n)));
  }
  return json::array({path_text(canonical), to_hex(digest.finish())});
}

}  // namespace

std::vector<QueueReference> find_queue_references(std::string_view content) {
  std::vector<QueueReference> out;
  std::size_t start = 0;
  while (start <= content.size()) {
    std::size_t end = content.find('\n', start);
    if (end == std::string_view::npos) end = content.size();
    std::string_view line = content.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    start = end + 1;

    // Leading slash-command words, each a whole word followed by blanks.
    std::size_t pos = 0;
    while (pos < line.size() && line[pos] == '/') {
      std::size_t word = pos;
      while (word < line.size() && !ascii_space(line[word])) ++word;
      if (word - pos < 2 || word == line.size()) break;
      std::size_t next = word;
      while (next < line.size() && ascii_space(line[next])) ++next;
      pos = next;
    }
    std::string_view rest = line.substr(pos);
    QueueReference ref;
    if (rest.substr(0, kProjectTag.size()) == kProjectTag) {
      ref.project = true;
      rest.remove_prefix(kProjectTag.size());
    } else if (rest.substr(0, kExternalTag.size()) == kExternalTag) {
      rest.remove_prefix(kExternalTag.size());
    } else {
      continue;
    }
    while (!rest.empty() && ascii_space(rest.front())) rest.remove_prefix(1);
    while (!rest.empty() && ascii_space(rest.back())) rest.remove_suffix(1);
    if (rest.empty()) continue;
    ref.path = std::string(rest);
    out.push_back(std::move(ref));
    if (end == content.size()) break;
  }
  return out;
}

namespace {

// What the capture reads from the database, in one job: each read's own result, looked at in
// the capture's order afterwards. Every source is still read once per capture, as it is now.
struct StoredConfig {
  Result<std::optional<Session>> session = std::optional<Session>();
  Result<std::vector<ApiEndpoint>> endpoints = std::vector<ApiEndpoint>();
  Result<json> settings = json();
  rules::RulesInjectionSettings rules;
  Result<extensions::StoredRuntimeResources> extensions = extensions::StoredRuntimeResources{};
  Result<experts::SessionExpertBinding> binding = experts::SessionExpertBinding{};
};

Result<StoredConfig> read_stored_config(db::Connection& c, std::string_view session_id,
                                        const Result<fs::path>& claude_dir) {
  StoredConfig out;
  out.session = db::query_session(c, session_id);
  out.endpoints = db::query_api_endpoints(c);
  out.settings = [&c]() -> Result<json> {
    json list = json::array();
    for (const char* key : kRuleSettings) {
      auto v = db::query_setting(c, key);
      if (!v) return std::move(v).error();
      list.push_back(*v ? json(**v) : json(nullptr));
    }
    return list;
  }();
  out.rules = rules::read_rules_injection_settings(c);
  out.extensions = claude_dir ? extensions::read_runtime_resources(c, *claude_dir / "skills")
                              : Result<extensions::StoredRuntimeResources>(claude_dir.error());
  out.binding = experts::load_session_binding(c, session_id);
  return out;
}

// Steps 9 and 10 on the file side: each instruction candidate's [path, hash or null], then
// each reference's [canonical path, hash], stopping at the first that fails.
Result<std::pair<json, json>> hash_inputs(const std::vector<fs::path>& candidates,
                                          const std::vector<QueueReference>& refs, const std::string& project) {
  json files = json::array();
  for (const fs::path& candidate : candidates) {
    auto hash = hash_instruction_file(candidate);
    if (!hash) return std::move(hash).error();
    files.push_back(json::array({path_text(candidate), *hash ? json(**hash) : json(nullptr)}));
  }
  json references = json::array();
  for (const QueueReference& ref : refs) {
    auto pair = hash_reference(ref, project);
    if (!pair) return std::move(pair).error();
    references.push_back(std::move(*pair));
  }
  return std::pair{std::move(files), std::move(references)};
}

// Everything of the fingerprint but the expert's.
struct Captured {
  std::string project;
  json models;
  json settings;
  rules::RulesInjection injection;
  json files, references;
  std::string extensions;
  std::string credential, endpoint_id, protocol, subagent_model, url;
  experts::SessionExpertBinding binding;
};

// Steps 1 to 10 with the stored sources read: the checks of the stored rows and all file work in
// the capture's order, in one blocking job; the first failure ends it. Without `fingerprint`
// (no blocking pool) the extensions' step fails.
Result<Captured> capture_on_files(const QueueRequest& r, Result<StoredConfig> read, bool fingerprint) {
  Captured out;
  // 1-2. The project, then the session's own.
  auto project = validate_project_dir(r.project_path);
  if (!project) return std::move(project).error();
  // A job the database never ran fails as its first read would.
  if (!read) return Error("QUEUE_SESSION_READ_FAILED", "");
  StoredConfig& stored = *read;
  auto& session = stored.session;
  if (!session) return Error("QUEUE_SESSION_READ_FAILED", "");
  if (!*session || (*session)->archived_at) return Error("QUEUE_SESSION_UNAVAILABLE", "");
  if ((*session)->project_path) {
    auto own = validate_project_dir(*(*session)->project_path);
    if (!own) return std::move(own).error();
    if (*own != *project) return Error("QUEUE_PROJECT_CHANGED", "会话项目已变更，请重新查看");
  }
  out.project = std::move(*project);

  // 4-5. The endpoint and the models it offers for the input.
  if (!stored.endpoints) return Error("QUEUE_CONFIG_READ_FAILED", "");
  const ApiEndpoint* endpoint = nullptr;
  for (const ApiEndpoint& e : *stored.endpoints)
    if (e.id == r.endpoint_id) endpoint = &e;
  if (!endpoint) return Error("QUEUE_ENDPOINT_UNAVAILABLE", "");
  out.models = json::array();
  for (const ApiModel& m : endpoint->models) {
    if (!m.is_active || (!r.auto_model && m.id != r.model_id)) continue;
    out.models.push_back(json::parse(m.to_ordered_json().dump()));
  }
  if (out.models.empty()) return Error("QUEUE_MODEL_UNAVAILABLE", "所选模型已不可用");
  out.credential = sha256_hex(endpoint->api_key);
  out.endpoint_id = endpoint->id;
  out.protocol = endpoint->protocol;
  out.subagent_model = endpoint->default_subagent_model;
  out.url = endpoint->url;

  // 7. The rule settings, as stored.
  if (!stored.settings) return Error("QUEUE_CONFIG_READ_FAILED", "");
  out.settings = std::move(*stored.settings);

  // 8. The options a new agent session of the project gets, from the composition the launch
  // uses.
  const fs::path root(out.project);
  rules::RulesInjectionSources sources =
      rules::gather_rules_injection(root, stored.rules, rules::list_global_rule_files());
  out.injection = rules::build_rules_injection(sources);

  // 9. Instruction files, then the project's enabled rule files; 10. referenced files.
  std::vector<fs::path> candidates;
  if (sources.include_claude_md)
    for (const char* name : {"CLAUDE.md", "CLAUDE.local.md", ".claude/CLAUDE.md"}) candidates.push_back(root / name);
  auto listed = rules::list_project_rule_entries(out.project, stored.rules.project_disabled);
  if (!listed) return std::move(listed).error();
  for (const rules::RuleEntry& e : *listed)
    if (e.enabled) candidates.emplace_back(e.path);
  auto hashed = hash_inputs(candidates, find_queue_references(r.content), out.project);
  if (!hashed) return std::move(hashed).error();
  out.files = std::move(hashed->first);
  out.references = std::move(hashed->second);

  // The runtime fingerprint of the enabled skills, plugins and MCP servers, so that an input
  // queued before one of them changed is reviewed before it runs.
  if (!fingerprint) return Error("QUEUE_CONFIG_READ_FAILED", "");
  if (!stored.extensions) return std::move(stored.extensions).error();
  extensions::RuntimeWork work;
  auto parts = extensions::hash_runtime_resources(
      std::move(*stored.extensions), work, DiagnosticContext{},
      extensions::start_stage_timing(extensions::ResourcePreparationPhase::enabled_resources, DiagnosticContext{}));
  if (!parts) return std::move(parts).error();
  out.extensions = extensions::fingerprint_of_parts(*parts);

  if (!stored.binding) return std::move(stored.binding).error();
  out.binding = std::move(*stored.binding);
  return out;
}

}  // namespace

Task<Result<QueueConfig>> capture_queue_config(CaptureServices s, QueueRequest r) {
  auto bound = co_await capture_bound_queue_config(std::move(s), std::move(r));
  if (!bound) co_return std::move(bound).error();
  co_return std::move(bound->config);
}

struct CaptureSources {
  Result<StoredConfig> stored;
};

std::shared_ptr<CaptureSources> read_capture_sources(db::Connection& conn, std::string_view session_id) {
  return std::make_shared<CaptureSources>(
      CaptureSources{read_stored_config(conn, session_id, extensions::app_claude_dir())});
}

Task<Result<BoundQueueConfig>> capture_bound_queue_config(CaptureServices s, QueueRequest r) {
  // The stored sources in one database job, then the checks and every file in one blocking
  // job: each hand-over to another thread costs more than the reads. Reads change nothing, so
  // the failures are still reported in the capture's order.
  auto read = co_await s.db->run([id = r.session_id](db::Connection& c) {
    return Result<std::shared_ptr<CaptureSources>>(read_capture_sources(c, id));
  });
  std::shared_ptr<CaptureSources> sources = read ? std::move(*read) : nullptr;
  co_return co_await capture_bound_queue_config(std::move(s), std::move(r), std::move(sources));
}

Task<Result<BoundQueueConfig>> capture_bound_queue_config(CaptureServices s, QueueRequest r,
                                                          std::shared_ptr<CaptureSources> sources,
                                                          std::function<void()> alongside) {
  // No sources: the database never ran the job, which fails as its first read would.
  Result<StoredConfig> read = sources ? std::move(sources->stored)
                                      : Result<StoredConfig>(Error("QUEUE_SESSION_READ_FAILED", ""));
  // The job owns its copy of the request: a cancelled capture frees this frame while it runs.
  auto captured = co_await off_thread(s.runtime, [r, read = std::move(read), fingerprint = s.runtime != nullptr,
                                                  alongside = std::move(alongside)]() mutable {
    if (alongside) alongside();
    return capture_on_files(r, std::move(read), fingerprint);
  });
  if (!captured) co_return std::move(captured).error();
  Captured& c = *captured;

  // An expert session's input is bound to its expert as configured now: a changed expert (or
  // a skill renamed, moved or added) makes another fingerprint, and the queue stops for review.
  json expert = nullptr;
  const bool bound = c.binding.expert.has_value();
  if (c.binding.expert) {
    auto snapshot = co_await experts::build_expert_snapshot_checked(*s.db, *s.runtime, std::move(*c.binding.expert));
    if (!snapshot) co_return std::move(snapshot).error();
    auto fingerprint = experts::snapshot_fingerprint(*snapshot);
    if (!fingerprint) co_return std::move(fingerprint).error();
    expert = std::move(*fingerprint);
  }

  // 11. The fingerprint of everything above (keys sorted, as json objects keep them).
  json doc = json::object();
  doc["append"] = std::move(c.injection.append);
  doc["auto"] = r.auto_model;
  doc["credential"] = std::move(c.credential);
  doc["endpoint"] = std::move(c.endpoint_id);
  doc["excludes"] = std::move(c.injection.claude_md_excludes);
  doc["expert"] = std::move(expert);
  doc["extensions"] = std::move(c.extensions);
  doc["files"] = std::move(c.files);
  doc["models"] = std::move(c.models);
  doc["project"] = c.project;
  doc["protocol"] = std::move(c.protocol);
  doc["references"] = std::move(c.references);
  doc["settings"] = std::move(c.settings);
  doc["subagentModel"] = std::move(c.subagent_model);
  doc["url"] = std::move(c.url);

  QueueConfig config;
  config.project_path = std::move(c.project);
  config.endpoint_id = r.endpoint_id;
  config.model_id = r.model_id;
  config.auto_model = r.auto_model;
  config.fingerprint = sha256_hex(doc.dump(-1, ' ', false, json::error_handler_t::replace));
  co_return BoundQueueConfig{std::move(config), bound};
}

}  // namespace corvane::services::session_queue
