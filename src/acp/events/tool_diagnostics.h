// Compact, bounded diagnostics of tool calls and of the two agent events that report trouble.
//
// tool_input_diagnostic (every new tool call the trace records) and tool_result_diagnostic
// (every tool call update it records) describe what a tool was given and what came back:
// previews cut at 512 characters, byte sizes instead of whole outputs, and the findings of the
// result scanner within fixed limits (32768 bytes of text, 32 text blocks, 12 records, 1800
// bytes of evidence). acp_event_diagnostic gives the fields of a connection diagnostic for
// "api_retry" and "error" events.
//
// The result scanner (which finds error evidence in tool output and redacts what it keeps) is
// the diagnostics subsystem's; it is reached through ResultScanner, and
// diagnostics_result_scanner() is that one. The default scanner keeps no records: it only
// counts the text it was given against the budget, so coverage figures are real and every
// evidence key stays absent.
//
// Pure functions of their inputs (the scanner must be too); thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "acp/protocol/content.h"
#include "services/diagnostics/result_diagnostic.h"

namespace corvane::acp::events {

struct AcpEvent;

using services::kScanPolicy;
using services::ResultScanState;
inline constexpr std::size_t kScanTextBlockLimit = 32;
inline constexpr std::size_t kPreviewChars = 512;

// What the diagnostics subsystem provides. Each member is called as its name says; a default
// constructed scanner is the one that keeps no records.
struct ResultScanner {
  // {diagnostic or null, coverage object} of a tool's input (nullptr: no input).
  virtual std::pair<nlohmann::json, nlohmann::json> build_result_diagnostic(
      const nlohmann::json* input) const;
  // Walks a structured value under `label`.
  virtual void extract_structured_fields(ResultScanState& state, const nlohmann::json& value,
                                         std::string_view label, std::size_t depth) const;
  // Scans one text under `label`.
  virtual void scan_result_fields(ResultScanState& state, std::string_view text,
                                  std::string_view label, std::size_t depth) const;
  // The error context of a raw output, when it holds error evidence.
  virtual std::optional<nlohmann::json> tool_error_context(const nlohmann::json& raw_output) const;
  // The next error diagnostic among content items from `*cursor` on (advancing it).
  virtual std::optional<nlohmann::json> first_tool_error_diagnostic(
      const std::vector<protocol::ToolCallContent>& content, std::size_t* cursor) const;
  // Bounds an error context object.
  virtual nlohmann::json truncate_diagnostic_context(nlohmann::json context) const;
  virtual ~ResultScanner() = default;
};
const ResultScanner& default_result_scanner();
// The scanner of the diagnostics subsystem: error evidence, failure contexts and their bounds
// (services/diagnostics/result_diagnostic.h, failure_context.h).
const ResultScanner& diagnostics_result_scanner();

std::string_view tool_kind_name(protocol::ToolKind kind);
std::string_view tool_call_status_name(protocol::ToolCallStatus status);
// `_meta.claudeCode.toolName` when it is a non-empty string.
std::optional<std::string> claude_code_tool_name(const protocol::Meta& meta);
// A text value's first 512 characters, or those of any other value's compact text.
std::string json_value_excerpt(const nlohmann::json& value);

nlohmann::json tool_input_diagnostic(const protocol::ToolCall& call, std::string_view source,
                                     const ResultScanner& scanner = default_result_scanner());
nlohmann::json tool_result_diagnostic(const protocol::ToolCallUpdate& update,
                                      std::string_view source,
                                      const ResultScanner& scanner = default_result_scanner());
// For "api_retry" and "error" events; nothing for every other event.
std::optional<nlohmann::json> acp_event_diagnostic(const AcpEvent& event);

}  // namespace corvane::acp::events
