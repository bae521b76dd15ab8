// JSON text writers.
//
// One text form for the whole system, so that byte sizes, hashes and comparisons of written
// JSON agree everywhere: compact has no blanks; pretty indents by two spaces with ": " after
// keys; strings escape only '"', '\' and control characters (\b \f \n \r \t, else \u00xx) and
// keep other characters as UTF-8; invalid UTF-8 inside strings or keys is written as U+FFFD
// (one per maximal invalid subpart); floats use the shortest digits that read back to the
// same value, with ".0" on integral values and an exponent only outside 1e-5 .. 1e16
// ("1.0", "0.00001", "1e16", "1.5e-7"); non-finite floats are written as null.
//
// nlohmann::json keeps keys in byte order (the "sorted" form); nlohmann::ordered_json keeps
// the order of insertion. Writers never throw and do not recurse, so depth is no hazard.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace corvane {

std::string dump_compact(const nlohmann::json& value);
std::string dump_compact(const nlohmann::ordered_json& value);
std::string dump_pretty(const nlohmann::json& value);
std::string dump_pretty(const nlohmann::ordered_json& value);

// Compact with every object's keys in byte order, whatever the input's member order: the form
// to hash or compare.
std::string canonical_json_text(const nlohmann::json& value);
std::string canonical_json_text(const nlohmann::ordered_json& value);

// Member order dropped (keys sorted), and the reverse (keys in byte order, then kept).
nlohmann::json to_sorted_json(const nlohmann::ordered_json& value);
nlohmann::ordered_json to_ordered_json(const nlohmann::json& value);

// Pieces of the form above.
std::string json_quote(std::string_view text);  // a JSON string literal, quotes included
std::string json_float_text(double value);      // "1.0", "1e16"; "null" when not finite
// The same, appended: for writers that build one text piece by piece.
void append_json_quoted(std::string& out, std::string_view text);
void append_json_float(std::string& out, double value);

}  // namespace corvane
