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

Task<Result<QueueConfig>> capture_queue_config(CaptureServices s, QueueRequest r) {
  // 1. The project.
  auto validate = [p = r.project_path] { return validate_project_dir(p); };
  auto project = co_await off_thread(s.runtime, std::move(validate));
  if (!project) co_return std::move(project).error();

  // 2. The session.
  auto read_session = [id = r.session_id](db::Connection& c) { return db::query_session(c, id); };
  auto session = co_await s.db->run(std::move(read_session));
  if (!session) co_return Error("QUEUE_SESSION_READ_FAILED", "");
  if (!*session || (*session)->archived_at) co_return Error("QUEUE_SESSION_UNAVAILABLE", "");
  if ((*session)->project_path) {
    auto stored_validate = [p = *(*session)->project_path] { return validate_project_dir(p); };
    auto stored = co_await off_thread(s.runtime, std::move(stored_validate));
    if (!stored) co_return std::move(stored).error();
    if (*stored != *project) co_return Error("QUEUE_PROJECT_CHANGED", "会话项目已变更，请重新查看");
  }

  // 4-5. The endpoint and the models it offers for the input.
  auto read_endpoints = [](db::Connection& c) { return db::query_api_endpoints(c); };
  auto endpoints = co_await s.db->run(std::move(read_endpoints));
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
  auto read_settings = [](db::Connection& c) -> Result<json> {
    json out = json::array();
    for (const char* key : kRuleSettings) {
      auto v = db::query_setting(c, key);
      if (!v) return std::move(v).error();
      out.push_back(*v ? json(**v) : json(nullptr));
    }
    return out;
  };
  auto settings = co_await s.db->run(std::move(read_settings));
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
  json files = json::array();
  for (const fs::path& candidate : candidates) {
    auto hash_file = [candidate] { return hash_instruction_file(candidate); };
    auto hash = co_await off_thread(s.runtime, std::move(hash_file));
    if (!hash) co_return std::move(hash).error();
    files.push_back(json::array({path_text(candidate), *hash ? json(**hash) : json(nullptr)}));
  }

  // 10. Referenced files, one after another.
  json references = json::array();
  for (const QueueReference& ref : find_queue_references(r.content)) {
    auto hash_ref = [ref, p = *project] { return hash_reference(ref, p); };
    auto pair = co_await off_thread(s.runtime, std::move(hash_ref));
    if (!pair) co_return std::move(pair).error();
    references.push_back(std::move(*pair));
  }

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
