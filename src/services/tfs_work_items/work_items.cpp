#include "services/tfs_work_items/work_items.h"

#include <fmt/format.h>
#include <limits>
#include <unordered_set>

#include "core/json_strict.h"
#include "core/logging.h"
#include "core/text.h"
#include "services/diagnostics/http_diagnostics.h"
#include "services/diagnostics/operation_records.h"
#include "services/redaction/redactor.h"

namespace corvane::services::tfs {
namespace {

std::optional<std::int64_t> integer_id(const nlohmann::json& v) {
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return static_cast<std::int64_t>(u);
  }
  return std::nullopt;
}

std::optional<std::string> trimmed(std::string_view s) {
  s = trim(s);
  if (s.empty()) return std::nullopt;
  return std::string(s);
}

const nlohmann::json* member(const nlohmann::json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

std::optional<std::string> field_text(const nlohmann::json& fields, std::string_view key) {
  const auto* v = member(fields, key);
  return v ? json_display_text(*v) : std::nullopt;
}

std::size_t digits_of(std::int64_t id) { return std::to_string(id).size(); }

}  // namespace

std::optional<std::string> json_display_text(const nlohmann::json& value) {
  if (value.is_number_float()) return json_float_display(value.get<double>());
  if (value.is_number()) return value.dump();
  if (value.is_string()) return trimmed(value.get_ref<const std::string&>());
  if (value.is_object()) {
    if (const auto* d = member(value, "displayName"); d && d->is_string())
      return trimmed(d->get_ref<const std::string&>());
    if (const auto* u = member(value, "uniqueName"); u && u->is_string())
      return trimmed(u->get_ref<const std::string&>());
  }
  return std::nullopt;
}

std::optional<std::string> summarize_description(std::string_view html) {
  std::string out;
  bool blank = false;
  auto write_blank = [&] {
    if (!blank) out += ' ';
    blank = true;
  };
  for (std::size_t i = 0; i < html.size();) {
    const char c = html[i];
    if (c == '<') {
      auto close = html.find('>', i + 1);
      if (close == std::string_view::npos) break;
      write_blank();
      i = close + 1;
      continue;
    }
    if (c == '>') {
      write_blank();
      ++i;
      continue;
    }
    auto scalar = decode_utf8(html, i);
    if (is_unicode_space(scalar.cp)) {
      write_blank();
    } else {
      out.append(html.substr(i, scalar.length));
      blank = false;
    }
    i += scalar.length;
  }
  std::string_view t = trim(out);
  if (t.empty()) return std::nullopt;
  return std::string(truncate_chars(t, kSummaryChars));
}

Result<TfsWorkItemSummary> work_item_from_json(const nlohmann::json& item, std::string_view collection) {
  const auto* fields = member(item, "fields");
  if (!fields || !fields->is_object()) return Error::plain("Work item fields are missing");
  TfsWorkItemSummary s;
  std::optional<std::int64_t> id;
  if (const auto* top = member(item, "id")) id = integer_id(*top);
  if (!id)
    if (const auto* sys = member(*fields, "System.Id")) id = integer_id(*sys);
  if (!id) return Error::plain("Work item ID is missing");
  s.id = *id;
  s.title = field_text(*fields, "System.Title").value_or(fmt::format("Work item {}", *id));
  s.work_item_type = field_text(*fields, "System.WorkItemType").value_or("Work Item");
  s.state = field_text(*fields, "System.State").value_or("Unknown");
  s.assigned_to = field_text(*fields, "System.AssignedTo");
  s.project = field_text(*fields, "System.TeamProject");
  s.collection = trimmed(collection);
  if (const auto* links = member(item, "_links"))
    if (const auto* html = member(*links, "html"))
      if (const auto* href = member(*html, "href"); href && href->is_string())
        s.url = trimmed(href->get_ref<const std::string&>());
  if (!s.url)
    if (const auto* url = member(item, "url")) s.url = json_display_text(*url);
  if (auto description = field_text(*fields, "System.Description"))
    s.description_summary = summarize_description(*description);
  s.updated_at = field_text(*fields, "System.ChangedDate");
  return s;
}

Result<std::string> work_item_url(std::string_view server_url, std::string_view collection,
                                  const std::optional<std::string>& project, std::string_view path) {
  auto segment = project_segment(project);
  if (!segment) return std::move(segment).error();
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  std::string full = *segment ? **segment + "/" + std::string(path) : std::string(path);
  return collection_url(server_url, collection, full);
}

Task<Result<nlohmann::json>> fetch_work_item_json(const TfsHttp& http, HttpRequest request,
                                                  std::string_view pat) {
  const auto start = SteadyClock::now();
  const std::string url = request.url;
  request.headers.emplace_back("Authorization", tfs_basic_auth_header(pat));
  auto answer = co_await http.client.send(std::move(request));
  const std::uint64_t elapsed = whole_ms(SteadyClock::now() - start);
  if (!answer) {
    record_operation_error({}, "tfs", "work_item_send", answer.error().text(),
                           {{"url", url}, {"elapsedMs", elapsed}});
    co_return std::move(answer).error();
  }
  // The details (the address redacted, the correlation headers) are built only for a failure:
  // redacting a list request's long address costs more than reading its answer.
  if (answer->status < 200 || answer->status > 299) {
    const std::string status = http_status_text(answer->status);
    record_operation_error({}, "tfs", "work_item_http", "HTTP " + status,
                           http_error_diagnostics(*answer, url, elapsed));
    co_return Error::plain("TFS request failed: " + status + " " + url);
  }
  auto body = parse_json_strict(answer->body);
  if (!body) {
    record_operation_error({}, "tfs", "work_item_decode", body.error().text(),
                           http_error_diagnostics(*answer, url, elapsed));
    co_return std::move(body).error();
  }
  co_return std::move(*body);
}

Result<std::vector<std::int64_t>> normalize_batch_ids(const std::vector<std::int64_t>& ids) {
  std::vector<std::int64_t> out;
  std::unordered_set<std::int64_t> seen;
  for (auto id : ids) {
    if (id <= 0) return Error::plain(std::string(kPositiveIdText));
    if (seen.insert(id).second) out.push_back(id);
  }
  if (out.size() > kBatchCap) {
    log_target(kTfsLogTarget)->warn("tfs.get_work_items_batch: truncating work item details requested={} cap={}",
                                 out.size(), kBatchCap);
    out.resize(kBatchCap);
  }
  return out;
}

std::vector<std::vector<std::int64_t>> chunk_batch_ids(const std::vector<std::int64_t>& ids) {
  std::vector<std::vector<std::int64_t>> chunks;
  std::size_t chars = 0;
  for (auto id : ids) {
    const std::size_t cost = digits_of(id) + 1;
    if (chunks.empty() || chunks.back().size() >= kChunkIds || chars + cost > kChunkChars) {
      chunks.emplace_back();
      chars = 0;
    }
    chunks.back().push_back(id);
    chars += cost;
  }
  return chunks;
}

Task<Result<std::vector<TfsWorkItemSummary>>> get_work_items_batch(const TfsHttp& http,
                                                                   const TfsQueryTarget& target,
                                                                   std::vector<std::int64_t> ids) {
  auto normalized = normalize_batch_ids(ids);
  if (!normalized) co_return std::move(normalized).error();
  auto log = log_target(kTfsLogTarget);
  std::vector<TfsWorkItemSummary> out;
  if (normalized->empty()) {
    log->info("tfs.get_work_items_batch: no IDs to fetch");
    co_return out;
  }
  const auto chunks = chunk_batch_ids(*normalized);
  log->info("tfs.get_work_items_batch: fetching {} items in {} sequential list request(s), project={}",
            normalized->size(), chunks.size(), target.project ? fmt::format("Some({:?})", *target.project) : "None");
  std::size_t failed = 0;
  for (const auto& chunk : chunks) {
    std::string path = "_apis/wit/workitems?ids=";
    for (std::size_t i = 0; i < chunk.size(); ++i) {
      if (i) path += ',';
      path += std::to_string(chunk[i]);
    }
    path += "&fields=";
    path += kWorkItemFields;
    path += "&errorPolicy=Omit&api-version=4.1";
    auto url = work_item_url(target.base_url, target.collection, target.project, path);
    if (!url) co_return std::move(url).error();
    auto answer = co_await fetch_work_item_json(http, tfs_request(http, "GET", *url, {}), target.pat);
    if (!answer) {
      log->debug("get_work_items_batch: list fetch failed: {}", redact_diagnostic_text(answer.error().text()));
      failed += chunk.size();
      continue;
    }
    std::vector<TfsWorkItemSummary> records;
    std::optional<Error> parse_error;
    const auto* value = member(*answer, "value");
    if (!value || !value->is_array()) {
      parse_error = Error::plain("TFS work item response is missing value list");
    } else {
      for (const auto& element : *value) {
        auto record = work_item_from_json(element, target.collection);
        if (!record) {
          parse_error = std::move(record).error();
          break;
        }
        records.push_back(std::move(*record));
      }
    }
    if (parse_error) {
      log->debug("get_work_items_batch: list parse failed: {}", parse_error->text());
      failed += chunk.size();
      continue;
    }
    for (auto& r : records) out.push_back(std::move(r));
  }
  if (failed > 0) {
    log->warn("get_work_items_batch: {} items failed out of {} attempted", failed, failed + out.size());
    if (out.empty()) co_return Error::plain(fmt::format("所有工作项获取均失败（共 {} 个），请检查日志", failed));
  }
  log->info("tfs.get_work_items_batch: returning {} items", out.size());
  co_return out;
}

Task<Result<TfsWorkItemSummary>> get_work_item(Database& db, TfsHttp http, std::int64_t id,
                                               std::optional<TfsQueryContext> context) {
  std::optional<std::string> collection, project;
  if (context) {
    collection = context->collection;
    project = context->project;
  }
  auto target = co_await resolve_query_context(db, http, std::move(collection), std::move(project));
  if (!target) co_return Error::plain(redacted_error_text(target.error()));
  if (id < 1) co_return Error::plain(std::string(kPositiveIdText));
  auto url = work_item_url(target->base_url, target->collection, target->project,
                           fmt::format("_apis/wit/workitems/{}?api-version=4.1", id));
  if (!url) co_return std::move(url).error();
  auto answer = co_await fetch_work_item_json(http, tfs_request(http, "GET", *url, {}), target->pat);
  if (!answer) co_return Error::plain(redacted_error_text(answer.error()));
  auto record = work_item_from_json(*answer, target->collection);
  if (!record) co_return Error::plain(redacted_error_text(record.error()));
  co_return std::move(*record);
}

}  // namespace corvane::services::tfs
