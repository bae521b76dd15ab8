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
// the capture's order afterwards.
struct StoredConfig {
  Result<std::optional<Session>> session = std::optional<Session>();
  Result<std::vector<ApiEndpoint>> endpoints = std::vector<ApiEndpoint>();
  Result<json> settings = json();
};

Result<StoredConfig> read_stored_config(db::Connection& c, std::string_view session_id) {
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

}  // namespace

Task<Result<QueueConfig>> capture_queue_config(CaptureServices s, QueueRequest r) {
  // 1-2. The project and the session; the session's endpoints and rule settings come in the
  // same database job, and both folders are validated in one blocking job after it, since each
  // hand-over to another thread costs more than the reads. The read changes nothing, so its
  // failures are still reported after the project's.
  auto read_stored = [id = r.session_id](db::Connection& c) { return read_stored_config(c, id); };
  auto read = co_await s.db->run(std::move(read_stored));
  std::optional<std::string> stored_path;
  if (read && read->session && *read->session && !(*read->session)->archived_at) stored_path = (*read->session)->project_path;
  auto validate = [p = r.project_path, stored_path] {
    using Validated = Result<std::string>;
    std::pair<Validated, std::optional<Validated>> out{validate_project_dir(p), std::nullopt};
    if (out.first && stored_path) out.second = validate_project_dir(*stored_path);
    return out;
  };
  auto [project, stored] = co_await off_thread(s.runtime, std::move(validate));
  if (!project) co_return std::move(project).error();
  // A job the database never ran fails as its first read would.
  if (!read) co_return Error("QUEUE_SESSION_READ_FAILED", "");
  StoredConfig& stored_config = *read;
  auto& session = stored_config.session;
  if (!session) co_return Error("QUEUE_SESSION_READ_FAILED", "");
  if (!*session || (*session)->archived_at) co_return Error("QUEUE_SESSION_UNAVAILABLE", "");
  if (stored) {
    if (!*stored) co_return std::move(*stored).error();
    if (**stored != *project) co_return Error("QUEUE_PROJECT_CHANGED", "会话项目已变更，请重新查看");
  }

  // 4-5. The endpoint and the models it offers for the input.
  auto& endpoints = stored_config.endpoints;
  if (!endpoints) co_return Error("QUEUE_CONFIG_READ_FAILED", "");
  const ApiEndpoint* endpoint = nullptr;
  for (const ApiEndpoint& e : *endpoints)
    if (e.id == r.endpoint_id) endpoint = &e;
  if (!endpoint) co_return Error("QUEUE_ENDPOINT_UNAVAILABLE", "");
  json models = json::array();
  for (const ApiModel& m : endpoint->models) {
    if (!m.is_active || (!r.auto_model && m.id != r.model_id)) continue;
    models.push_back(json::parse(m.to_ordered_json().dump()));
  }
  if (models.empty()) co_return Error("QUEUE_MODEL_UNAVAILABLE", "所选模型已不可用");

  // 7. The rule settings, as stored.
  auto& settings = stored_config.settings;
  if (!settings) co_return Error("QUEUE_CONFIG_READ_FAILED", "");

  // 8. The options a new agent session of the project gets, from the composition the launch
  // uses.
  auto sources = co_await rules::compose_rules_injection(*s.db, s.runtime, fs::path(*project));
  rules::RulesInjection injection = rules::build_rules_injection(sources);
  json excludes = injection.claude_md_excludes;

  // 9. Instruction files, then the project's enabled rule files.
  std::vector<fs::path> candidates;
  if (sources.include_claude_md)
    for (const char* name : {"CLAUDE.md", "CLAUDE.local.md", ".claude/CLAUDE.md"})
      candidates.push_back(fs::path(*project) / name);
  auto listed = co_await rules::list_rules(*s.db, s.runtime, std::string(rules::kProjectScope), *project);
  if (!listed) co_return std::move(listed).error();
  for (const rules::RuleEntry& e : *listed)
    if (e.enabled) candidates.emplace_back(e.path);
  // 10. Referenced files, one after another, in the same blocking job as the instruction files.
  auto hash_all = [candidates = std::move(candidates), refs = find_queue_references(r.content), p = *project] {
    return hash_inputs(candidates, refs, p);
  };
  auto hashed = co_await off_thread(s.runtime, std::move(hash_all));
  if (!hashed) co_return std::move(hashed).error();
  auto& [files, references] = *hashed;

  // The runtime fingerprint of the enabled skills, plugins and MCP servers, so that an input
  // queued before one of them changed is reviewed before it runs.
  if (!s.runtime) co_return Error("QUEUE_CONFIG_READ_FAILED", "");
  auto extensions = co_await extensions::compute_runtime_fingerprint(*s.runtime, *s.db);
  if (!extensions) co_return std::move(extensions).error();

  // An expert session's input is bound to its expert as configured now: a changed expert (or
  // a skill renamed, moved or added) makes another fingerprint, and the queue stops for review.
  json expert = nullptr;
  auto binding = co_await experts::get_session_binding(*s.db, r.session_id);
  if (!binding) co_return std::move(binding).error();
  if (binding->expert) {
    auto snapshot = co_await experts::build_expert_snapshot_checked(*s.db, *s.runtime, std::move(*binding->expert));
    if (!snapshot) co_return std::move(snapshot).error();
    auto fingerprint = experts::snapshot_fingerprint(*snapshot);
    if (!fingerprint) co_return std::move(fingerprint).error();
    expert = std::move(*fingerprint);
  }

  // 11. The fingerprint of everything above (keys sorted, as json objects keep them).
  json doc = json::object();
  doc["append"] = std::move(injection.append);
  doc["auto"] = r.auto_model;
  doc["credential"] = sha256_hex(endpoint->api_key);
  doc["endpoint"] = endpoint->id;
  doc["excludes"] = std::move(excludes);
  doc["expert"] = std::move(expert);
  doc["extensions"] = std::move(*extensions);
  doc["files"] = std::move(files);
  doc["models"] = std::move(models);
  doc["project"] = *project;
  doc["protocol"] = endpoint->protocol;
  doc["references"] = std::move(references);
  doc["settings"] = std::move(*settings);
  doc["subagentModel"] = endpoint->default_subagent_model;
  doc["url"] = endpoint->url;

  QueueConfig config;
  config.project_path = std::move(*project);
  config.endpoint_id = r.endpoint_id;
  config.model_id = r.model_id;
  config.auto_model = r.auto_model;
  config.fingerprint = sha256_hex(doc.dump(-1, ' ', false, json::error_handler_t::replace));
  co_return config;
}

}  // namespace corvane::services::session_queue
