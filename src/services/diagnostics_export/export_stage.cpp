/*
 * Picks the output folder, reduces stored settings and endpoints to what an export may carry, and
 * runs the blocking sequence that ends in the archive. run_export_stage turns the agent log into
 * one text, marks it when the flush was not confirmed, and gathers the pieces into one
 * ArchiveInput for the writer. The folder choice and the two projections work on their arguments
 * alone and share no state with that sequence.
 */
#include "services/diagnostics_export/export_stage.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "services/diagnostics/diagnostic_records.h"
#include "services/diagnostics_export/log_collection.h"
#include "services/diagnostics_export/timeline.h"
#include "services/redaction/redactor.h"
#include "services/redaction/sdk_logs.h"

namespace corvane::services {

namespace {

using nlohmann::json;

// After the built redaction: no fragment at all and no query value, whatever its name, so a
// short token that the redactor keeps cannot reach the archive.
std::string export_url(const std::string& stored) {
  std::string url = scrub_url(redact_diagnostic_text(stored));
  // The fragment goes first, because a '?' behind the '#' belongs to the fragment and must not be
  // taken for the start of a query.
  if (auto hash = url.find('#'); hash != std::string::npos) url.resize(hash);
  const auto q = url.find('?');
  if (q == std::string::npos) return url;
  std::string out = url.substr(0, q + 1);
  std::string_view query(url);
  query.remove_prefix(q + 1);
  bool first = true;
  while (true) {
    const auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    const auto eq = pair.find('=');
    if (!first) out += '&';
    first = false;
    out += pair.substr(0, eq);
    if (eq != std::string_view::npos) out += "=" + std::string(kRedacted);
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return out;
}

// An absolute URL with its scheme (RFC 3986's URI form, the closest the linked URL library
// reads to the WHATWG parser; both refuse relative and blank-holding texts).
bool absolute_url(const std::string& text) {
  auto parsed = boost::urls::parse_uri(text);
  return parsed.has_value() && !parsed->scheme().empty();
}

}  // namespace

Result<DiagnosticsOutputDir> diagnostics_output_dir(const Result<std::filesystem::path>& downloads,
                                                    const Result<std::filesystem::path>& app_data) {
  if (downloads) return DiagnosticsOutputDir{*downloads / std::string(kDiagnosticsFolderName), false};
  if (app_data) return DiagnosticsOutputDir{*app_data / std::string(kDiagnosticsFolderName), true};
  return Error::plain(std::string(kNoDiagnosticsFolder));
}

std::map<std::string, std::string> sanitize_settings_for_export(const std::map<std::string, std::string>& settings) {
  std::map<std::string, std::string> out;
  for (const auto& [key, value] : settings) out[key] = redact_setting_value(key, value);
  return out;
}

std::vector<json> project_endpoints_for_export(const std::vector<json>& endpoints) {
  std::vector<json> out;
  out.reserve(endpoints.size());
  for (const json& e : endpoints) {
    json p = select_diagnostic_fields(e, {"id", "protocol", "status", "latency", "defaultModel",
                                          "defaultSubagentModel", "credentialConfigured",
                                          "modelsStatus", "modelsError"});
    // Assigning by key throws on a json value that is neither object nor null, so such a
    // projection is replaced before the members below are set.
    if (!p.is_object()) p = json::object();
    p["configured"] = true;
    // An endpoint whose url is missing or not a string gets neither url nor urlValid.
    if (auto url = e.find("url"); url != e.end() && url->is_string()) {
      p["url"] = export_url(url->get<std::string>());
      p["urlValid"] = absolute_url(url->get<std::string>());
    }
    if (auto models = e.find("models"); models != e.end() && models->is_array()) {
      p["modelCount"] = models->size();
      json list = json::array();
      for (const json& m : *models)
        list.push_back(select_diagnostic_fields(m, {"id", "name", "contextWindow", "isActive", "source",
                                                    "supportsImages", "routingRole", "supports1m"}));
      p["models"] = std::move(list);
    }
    out.push_back(std::move(p));
  }
  return out;
}

Result<DiagnosticsExportSummary> run_export_stage(ExportStageInput input) {
  // The flush comes before the read, or records still queued would be absent from the log text.
  const bool flushed = input.flush_queue ? input.flush_queue() : flush_diagnostics_timeline();
  CollectedLog log = read_acp_stderr_log();
  if (!flushed) {
    log.text += '\n';
    log.text += kQueueFlushFailedMarker;
    log.text += '\n';
  }
  ArchiveInput archive;
  archive.output_dir = std::move(input.output_dir);
  archive.version = std::move(input.version);
  // Takes the excerpts while log.text still holds the log; the next line moves it away.
  archive.sdk_excerpts = sanitize_sdk_logs(log.text);
  archive.log_text = std::move(log.text);
  archive.log_status = log.status;
  // A borrowed pointer: input is this function's own parameter and outlives the write, so sources
  // must not be moved out before write_diagnostics_zip returns.
  archive.sources = &input.sources;
  auto result = write_diagnostics_zip(archive, input.hooks);
  if (result && !flushed) result->warnings.push_back(std::string(kQueueFlushWarning));
  return result;
}

}  // namespace corvane::services
