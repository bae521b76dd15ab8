// The strict JSON reader: text to nlohmann values, and values to typed records.
//
// Parsing refuses what a lenient parser lets through: a key given twice in one object, text
// after the value (white space excepted), a byte order mark, nesting of kMaxJsonDepth levels or
// more, bytes that are not UTF-8, and (unless the caller asks for their replacement) a \u
// escape of a lone surrogate. Integers and floats stay apart: "1", "-1" and "18446744073709551615" are integers,
// "1.0", "1e3", "-0" and integers beyond the 64-bit ranges are floats. Syntax errors carry the
// position as " at line L column C" (line from 1, column = bytes since the line start).
//
// Reading a value follows the conventions of the records exchanged with the window and the
// agents, including their error texts, so a text can be shown or compared as it stands:
//   missing field `x`                 invalid type: string "a", expected u64
//   duplicate field `x`               invalid value: integer `-1`, expected u64
//   unknown field `x`, expected `a` or `b`
//   unknown variant `x`, expected one of `a`, `b`, `c`
//   invalid length 2, expected struct Name with 3 elements
//   invalid length 4, expected fewer elements in array
// Errors from reading a value carry no position (the value no longer knows where it came from).
//
// A record is read with JsonObjectReader, one line per member:
//
//   static Result<Selection> read_json(const nlohmann::json& v) {
//     JsonObjectReader r(v, "Selection", JsonRecordForm::object_or_array);
//     Selection s;
//     s.endpoint_id = r.required<std::string>("endpointId");
//     s.capacity = r.optional<std::uint64_t>("capacity");     // absent or null -> nullopt
//     s.auto_pick = r.defaulted<bool>("auto", false);          // absent -> false
//     r.deny_unknown();                                        // optional: refuse other keys
//     return r.finish(std::move(s));
//   }
//
// JsonRead<T> knows bool, std::string, the integer types, double, nlohmann::json (any value),
// std::optional<T>, std::vector<T>, std::map<std::string, T>, enumerations that specialise
// JsonEnumNames, and any class with `static Result<T> read_json(const nlohmann::json&)`.
//
// Everything here is a pure function of its input: thread-safe, never throws, never aborts on
// any input (a fuzzer checks the parser).
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/error.h"

namespace corvane {

// Arrays and objects nested this deep or deeper are refused ("recursion limit exceeded").
inline constexpr std::size_t kMaxJsonDepth = 128;

// ---- parsing -------------------------------------------------------------------------------

// What a \u escape of a surrogate without its partner becomes. JavaScript writes one when a
// string was cut inside a surrogate pair (JSON.stringify("x\u{1F600}".slice(0, 2)) is
// "x\ud83d"), so a peer that runs on Node may send it in any text it truncates.
enum class LoneSurrogate {
  refuse,   // an error: the text names no Unicode scalar value
  replace,  // U+FFFD, the replacement character, and the rest of the string as written
};

// The whole text is one JSON value, optionally surrounded by white space. Keys sorted.
Result<nlohmann::json> parse_json_strict(std::string_view text,
                                         LoneSurrogate lone = LoneSurrogate::refuse);
// The same, keeping members in the order of the text.
Result<nlohmann::ordered_json> parse_ordered_json_strict(std::string_view text);

// One value at the start of `text` (after white space); what follows is left alone. `end` is
// the offset right after the value. A value that does not end in a quote, bracket or brace
// must be followed by white space, one of "[]{},:" or the end of the text.
struct JsonPrefix {
  nlohmann::json value;
  std::size_t end = 0;
};
Result<JsonPrefix> parse_json_prefix(std::string_view text);

// ---- error texts -----------------------------------------------------------------------------

// How a value is named in an error: "null", "boolean `true`", "integer `5`",
// "floating point `1.0`", "string \"a\"", "sequence", "map".
std::string json_unexpected(const nlohmann::json& value);
// Rust-style display of a float: shortest round-trip digits, no exponent, ".0" when integral.
std::string json_float_display(double value);

Error json_invalid_type(const nlohmann::json& value, std::string_view expected);
Error json_invalid_value(const nlohmann::json& value, std::string_view expected);
Error json_invalid_length(std::size_t length, std::string_view expected);
Error json_missing_field(std::string_view field);
Error json_duplicate_field(std::string_view field);
Error json_unknown_field(std::string_view field, std::span<const std::string_view> expected);
Error json_unknown_variant(std::string_view variant, std::span<const std::string_view> expected);

// ---- typed getters ---------------------------------------------------------------------------

Result<std::uint64_t> get_u64(const nlohmann::json& value);
Result<std::int64_t> get_i64(const nlohmann::json& value);
Result<std::uint32_t> get_u32(const nlohmann::json& value);
Result<bool> get_bool(const nlohmann::json& value);
Result<std::string> get_string(const nlohmann::json& value);
Result<double> get_f64(const nlohmann::json& value);  // integers are accepted and converted

// Integer in [min, max], named `type_name` ("u8", "i32", ...) in errors.
Result<std::uint64_t> get_unsigned(const nlohmann::json& value, std::uint64_t max,
                                   std::string_view type_name);
Result<std::int64_t> get_signed(const nlohmann::json& value, std::int64_t min, std::int64_t max,
                                std::string_view type_name);

// A string that must be one of `names`; gives its index. An object with one key whose value
// is null names a variant too.
Result<std::size_t> read_variant(const nlohmann::json& value,
                                 std::span<const std::string_view> names);

// ---- JsonRead<T> -----------------------------------------------------------------------------

// Specialise for an enumeration whose values are 0..N-1 in the order of `names`:
//   template <> struct JsonEnumNames<Mode> {
//     static constexpr std::array<std::string_view, 2> names{"auto", "manual"};
//   };
template <class E>
struct JsonEnumNames;

template <class E>
std::string_view json_enum_name(E e) {
  return JsonEnumNames<E>::names[static_cast<std::size_t>(e)];
}

template <class T>
struct JsonRead;

template <class T>
  requires requires(const nlohmann::json& v) {
    { T::read_json(v) } -> std::same_as<Result<T>>;
  }
struct JsonRead<T> {
  static Result<T> read(const nlohmann::json& v) { return T::read_json(v); }
};

template <>
struct JsonRead<bool> {
  static Result<bool> read(const nlohmann::json& v) { return get_bool(v); }
};

template <>
struct JsonRead<std::string> {
  static Result<std::string> read(const nlohmann::json& v) { return get_string(v); }
};

template <>
struct JsonRead<double> {
  static Result<double> read(const nlohmann::json& v) { return get_f64(v); }
};

template <>
struct JsonRead<nlohmann::json> {
  static Result<nlohmann::json> read(const nlohmann::json& v) { return v; }
};

namespace json_detail {
template <class T>
constexpr std::string_view integer_name() {
  if constexpr (std::is_signed_v<T>) {
    if constexpr (sizeof(T) == 1) return "i8";
    if constexpr (sizeof(T) == 2) return "i16";
    if constexpr (sizeof(T) == 4) return "i32";
    if constexpr (sizeof(T) == 8) return "i64";
  } else {
    if constexpr (sizeof(T) == 1) return "u8";
    if constexpr (sizeof(T) == 2) return "u16";
    if constexpr (sizeof(T) == 4) return "u32";
    if constexpr (sizeof(T) == 8) return "u64";
  }
}
}  // namespace json_detail

template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && sizeof(T) <= 8)
struct JsonRead<T> {
  static Result<T> read(const nlohmann::json& v) {
    constexpr auto name = json_detail::integer_name<T>();
    if constexpr (std::is_signed_v<T>) {
      auto r = get_signed(v, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), name);
      if (!r) return std::move(r).error();
      return static_cast<T>(*r);
    } else {
      auto r = get_unsigned(v, std::numeric_limits<T>::max(), name);
      if (!r) return std::move(r).error();
      return static_cast<T>(*r);
    }
  }
};

template <class E>
  requires(std::is_enum_v<E> && requires { JsonEnumNames<E>::names; })
struct JsonRead<E> {
  static Result<E> read(const nlohmann::json& v) {
    auto r = read_variant(v, std::span<const std::string_view>(JsonEnumNames<E>::names));
    if (!r) return std::move(r).error();
    return static_cast<E>(*r);
  }
};

template <class T>
struct JsonRead<std::optional<T>> {
  static Result<std::optional<T>> read(const nlohmann::json& v) {
    if (v.is_null()) return std::optional<T>();
    auto r = JsonRead<T>::read(v);
    if (!r) return std::move(r).error();
    return std::optional<T>(std::move(*r));
  }
};

template <class T>
struct JsonRead<std::vector<T>> {
  static Result<std::vector<T>> read(const nlohmann::json& v) {
    if (!v.is_array()) return json_invalid_type(v, "a sequence");
    std::vector<T> out;
    out.reserve(v.size());
    for (const auto& element : v) {
      auto r = JsonRead<T>::read(element);
      if (!r) return std::move(r).error();
      out.push_back(std::move(*r));
    }
    return out;
  }
};

template <class T>
struct JsonRead<std::map<std::string, T>> {
  static Result<std::map<std::string, T>> read(const nlohmann::json& v) {
    if (!v.is_object()) return json_invalid_type(v, "a map");
    std::map<std::string, T> out;
    for (const auto& [key, element] : v.items()) {
      auto r = JsonRead<T>::read(element);
      if (!r) return std::move(r).error();
      out.emplace(key, std::move(*r));
    }
    return out;
  }
};

template <class T>
Result<T> read_json(const nlohmann::json& value) {
  return JsonRead<T>::read(value);
}

// Parses strictly, then reads. Errors of either step come back as they are.
template <class T>
Result<T> read_json_text(std::string_view text) {
  auto parsed = parse_json_strict(text);
  if (!parsed) return std::move(parsed).error();
  return JsonRead<T>::read(*parsed);
}

// ---- records -----------------------------------------------------------------------------

enum class JsonRecordForm {
  object,           // only {"key": value, ...}
  object_or_array,  // also [value, ...] holding the members in declared order
};

// Reads one record from an object (or a positional array), member by member.
//
// Each required/optional/defaulted call declares the next member in declared order. Members
// of an object are matched by exact name; keys not declared are skipped unless deny_unknown()
// is called. The reader keeps going after an error (calls return default values) and keeps the
// error that the record's own reading would meet first: errors of members present, in the
// order the object holds them (byte order of the keys in nlohmann::json); then absent
// required members, in declared order. In array form
// element i is member i: a short array fails at the first absent member without a default
// ("invalid length i, expected struct Name with N elements"), a long one after all members
// ("invalid length L, expected fewer elements in array").
class JsonObjectReader {
 public:
  JsonObjectReader(const nlohmann::json& value, std::string_view struct_name,
                   JsonRecordForm form = JsonRecordForm::object);
  JsonObjectReader(const JsonObjectReader&) = delete;
  JsonObjectReader& operator=(const JsonObjectReader&) = delete;

  // Absent (or a short array) is an error.
  template <class T>
  T required(std::string_view key) {
    auto r = read_member<T>(key, Absent::error);
    return r ? std::move(*r) : T{};
  }
  // Absent or null gives nullopt; in array form a short array is still an error.
  template <class T>
  std::optional<T> optional(std::string_view key) {
    auto r = read_member<std::optional<T>>(key, Absent::none_in_object);
    return r ? std::move(*r) : std::nullopt;
  }
  // Absent (also past the end of a short array) gives `fallback`; null is read as T.
  template <class T>
  T defaulted(std::string_view key, T fallback) {
    auto r = read_member<T>(key, Absent::use_default);
    return r ? std::move(*r) : std::move(fallback);
  }

  // Declares the member and gives its raw value, or nullptr when absent (an error when
  // `required`; in array form a short array is one either way). The value is not read.
  const nlohmann::json* declare(std::string_view key, bool required) {
    return next_member(key, required ? Absent::error : Absent::none_in_object);
  }

  // Refuses keys other than the members declared so far (or than `allowed`).
  void deny_unknown();
  void deny_unknown(std::initializer_list<std::string_view> allowed);

  // The member's raw value when present (object form) or the element (array form); nullptr
  // when absent. Declares nothing.
  const nlohmann::json* find(std::string_view key) const;

  bool is_array_form() const { return array_ != nullptr; }
  // No error so far (the array form's length errors are only known in finish()).
  bool ok() const { return !error_.has_value(); }

  // The first error, or success. Call once, after the last member.
  Status finish();
  template <class T>
  Result<T> finish(T value) {
    auto s = finish();
    if (!s) return std::move(s).error();
    return value;
  }

 private:
  enum class Absent { error, none_in_object, use_default };

  // Declares the member; returns its value, or nullptr when absent (after recording the
  // error that absence means, if any).
  const nlohmann::json* next_member(std::string_view key, Absent absent);
  void record(Error e, std::size_t rank);
  void record_member_error(std::string_view key, Error e);
  void deny_unknown_of(std::span<const std::string_view> names);

  template <class T>
  std::optional<T> read_member(std::string_view key, Absent absent) {
    const nlohmann::json* v = next_member(key, absent);
    if (!v) return std::nullopt;
    auto r = JsonRead<T>::read(*v);
    if (!r) {
      record_member_error(key, std::move(r).error());
      return std::nullopt;
    }
    return std::move(*r);
  }

  std::string struct_name_;
  const nlohmann::json* object_ = nullptr;
  const nlohmann::json* array_ = nullptr;
  std::vector<std::string> declared_;
  std::optional<Error> error_;
  std::size_t error_rank_ = 0;
  std::optional<std::size_t> short_at_;  // array form: first absent member without a default
};

}  // namespace corvane
