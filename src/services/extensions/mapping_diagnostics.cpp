/*
 * Turns a failed view step into one record on the diagnostic timeline and one replacement error.
 * In the mapping form, each text first passes sanitize_mapping_text, and the details carry
 * fingerprints and depths in place of paths and ids. The run form passes its text through the
 * redactor only and returns just the stage as its message. Both build their text and details while
 * the error is still whole, and only then move it into wrap, which carries the OS error number
 * over.
 */
#include "services/extensions/mapping_diagnostics.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/hash.h"
#include "core/text.h"
#include "services/diagnostics/operation_records.h"
#include "services/diagnostics/runtime_view_cleanup.h"
#include "services/redaction/redactor.h"

namespace corvane::services::extensions {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxTextChars = 1024;
constexpr std::size_t kMaxChainEntries = 8;

// The id as a source literal would write it: tab, line feed, carriage return, quote,
// apostrophe and backslash escaped; other characters outside printable ASCII as \u{hex}.
std::string escaped_literal(std::string_view id) {
  std::string out = "\"";
  for (std::size_t i = 0; i < id.size();) {
    Utf8Scalar ch = decode_utf8(id, i);
    i += ch.length;
    switch (ch.cp) {
      case U'\t': out += "\\t"; break;
      case U'\n': out += "\\n"; break;
      case U'\r': out += "\\r"; break;
      case U'"': out += "\\\""; break;
      case U'\'': out += "\\'"; break;
      case U'\\': out += "\\\\"; break;
      default:
        if (ch.cp >= 0x20 && ch.cp < 0x7f)
          out.push_back(static_cast<char>(ch.cp));
        else
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(ch.cp));
    }
  }
  out += "\"";
  return out;
}

// "/a/b/" counts 3: the root, "a" and "b". The trailing slash yields an empty last part, which is
// skipped.
std::size_t path_depth(const fs::path& path) {
  std::size_t depth = 0;
  for (const auto& part : path)
    if (!part.empty()) ++depth;
  return depth;
}

// An os_error of 0 means that the step failed without an OS error, and gives null rather than a
// kind name.
nlohmann::json io_kind_json(const StepError& error) {
  return error.os_error ? nlohmann::json(io_error_kind_name(error.os_error)) : nlohmann::json(nullptr);
}

nlohmann::json os_error_json(const StepError& error) {
  return error.os_error ? nlohmann::json(error.os_error) : nlohmann::json(nullptr);
}

StepError wrap(StepError cause, Error outer) {
  // Read before the cause is moved from, then set again on the result, so the number survives
  // whatever context() does with it.
  const int os_error = cause.os_error;
  StepError wrapped = std::move(cause).context(std::move(outer));
  wrapped.os_error = os_error;
  return wrapped;
}

}  // namespace

std::string sanitize_mapping_text(const MappingFailureContext& context, std::string_view text) {
  std::vector<std::string> needles;
  for (const fs::path& path : context.paths) {
    std::string plain = from_utf8_lossy(path.native());
    std::string slashed = plain;
    std::replace(slashed.begin(), slashed.end(), '\\', '/');
    // The loop also strips a repeated prefix: "\\?\\\?\C:\x" becomes "C:\x".
    std::string unprefixed = plain;
    while (unprefixed.starts_with("\\\\?\\")) unprefixed.erase(0, 4);
    needles.push_back(std::move(plain));
    needles.push_back(std::move(slashed));
    needles.push_back(std::move(unprefixed));
  }
  // Only quoted forms are looked for, so a short id such as "a" does not blank that letter
  // throughout the text. The JSON and literal forms differ: JSON leaves an apostrophe or é as it
  // is, the literal escapes both.
  if (context.resource) {
    const std::string& id = context.resource->second;
    needles.push_back("\"" + id + "\"");
    // dump() throws on invalid UTF-8, hence the lossy conversion first.
    needles.push_back(nlohmann::json(from_utf8_lossy(id)).dump());
    needles.push_back(escaped_literal(id));
  }
  // With /v and /v/skill both listed, replacing /v first would leave "/skill" readable behind the
  // placeholder.
  std::stable_sort(needles.begin(), needles.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  std::string out(text);
  for (const std::string& needle : needles)
    if (!needle.empty()) out = replace_all(out, needle, kMappingPlaceholder);
  out = redact_diagnostic_text(out);
  return std::string(truncate_chars(out, kMaxTextChars));
}

nlohmann::json mapping_failure_details(const MappingFailureContext& context,
                                       const StepError& error) {
  nlohmann::json chain = nlohmann::json::array();
  chain.push_back(sanitize_mapping_text(context, error.error.text()));
  for (const std::string& cause : error.causes) {
    // The error's own text is already in the chain, so at most seven causes follow it.
    if (chain.size() >= kMaxChainEntries) break;
    chain.push_back(sanitize_mapping_text(context, cause));
  }
  nlohmann::json summaries = nlohmann::json::array();
  for (const fs::path& path : context.paths)
    summaries.push_back({{"depth", path_depth(path)},
                         {"ref", path_fingerprint(from_utf8_lossy(path.native()))}});
  nlohmann::json details = nlohmann::json::object();
  details["errorChain"] = std::move(chain);
  details["ioKind"] = io_kind_json(error);
  details["osError"] = os_error_json(error);
  details["pathSummaries"] = std::move(summaries);
  details["resourceKind"] =
      context.resource ? nlohmann::json(context.resource->first) : nlohmann::json(nullptr);
  details["resourceRef"] = context.resource ? nlohmann::json(path_fingerprint(context.resource->second))
                                            : nlohmann::json(nullptr);
  return details;
}

StepError mapping_failure_report(const DiagnosticContext& diagnostics,
                                 const MappingFailureContext& context, StepError error) {
  // The same sanitized text goes into the record and into the returned message, so the two can be
  // matched.
  const std::string text = sanitize_mapping_text(context, error.full_text());
  record_operation_error(diagnostics, "global_runtime_view", context.stage, text,
                         mapping_failure_details(context, error));
  return wrap(std::move(error), Error("RUNTIME_RESOURCE_MAPPING_FAILED",
                                      fmt::format("{}: {}", context.stage, text)));
}

StepError runtime_view_failure_report(const DiagnosticContext& diagnostics, std::string_view stage,
                                      StepError error) {
  // Redacted before it is cut: a secret cut short may no longer look like one.
  const std::string text(truncate_chars(redact_diagnostic_text(error.full_text()), kMaxTextChars));
  // The details hold no path or id, and the stage and text are passed to the record separately.
  nlohmann::json details = nlohmann::json::object();
  details["ioKind"] = io_kind_json(error);
  details["osError"] = os_error_json(error);
  record_operation_error(diagnostics, "runtime_view", stage, text, std::move(details));
  return wrap(std::move(error), Error("RUNTIME_VIEW_FAILED", std::string(stage)));
}

}  // namespace corvane::services::extensions
