// A record's JSON form declared once, and its strict reader and both writers made from it.
//
// A record lists its members in wire order, in a static member function:
//
//   struct TokenUsage {
//     std::uint64_t input_tokens = 0;
//     std::uint64_t output_tokens = 0;
//     std::optional<std::uint64_t> cache_tokens;
//
//     static constexpr auto json_fields() {
//       return json_record<TokenUsage>(
//           "TokenUsage", json_field("inputTokens", &TokenUsage::input_tokens),
//           json_field("outputTokens", &TokenUsage::output_tokens),
//           json_field("cacheTokens", &TokenUsage::cache_tokens));  // absent: key left out
//     }
//   };
//
// What a member's type says, unless an option says otherwise:
//   T               required: absent is "missing field `x`"; always written
//   std::optional<T> optional: absent or null reads as nullopt; nullopt is left out
// Options, after the member:
//   json_null_when_absent   (optional members) nullopt is written as null instead of left out
//   json_required           the key must be there, even for an optional member (null reads as
//                           nullopt) or a lenient one
//   json_defaulted          absent (also past the end of a short array) keeps the value the
//                           member has in a default-constructed record; always written
//   json_lenient            a value that does not read (or null) is taken as absent: the member
//                           keeps its default (or nullopt), and no error is raised; the key may
//                           be absent whatever the member's type, unless json_required
//   json_codec<C>           reads and writes the value with C (below) instead of the default
// Options of the record, chained on json_record(...):
//   .refuse_unknown()       keys other than the members are "unknown field `x`, expected ..."
//                           (else they are ignored)
//   .object_or_array()      the positional array form [v0, v1, ...] is read too
//
// Reading follows JsonObjectReader (json_strict.h), its error texts and its choice of the first
// error. Writers give the same bytes in both forms: append_json_record() appends compact text,
// json_record_value() builds an ordered value (dump_compact of it is the same text).
//
// A codec is a struct with the static functions it is used for:
//   static Result<T> read(const nlohmann::json&);
//   static void write(std::string& out, const T&);      // compact text
//   static nlohmann::ordered_json value(const T&);
// The default codec reads with JsonRead<T> and writes bool, integers, double (not finite:
// null), std::string, enumerations with JsonEnumNames (their name), nlohmann values (compact),
// std::vector, std::optional (null when absent), std::map<std::string, T>, declared records,
// and classes that write themselves (`write(std::string&)` with `to_value()`, or
// `serialize()` giving an ordered value).
//
// The declaration is a constant: reading and writing unroll to one step per member, with no
// table looked up at run time. Everything here is pure and thread-safe.
#pragma once

#include <array>
#include <charconv>
#include <cmath>
#include <concepts>
#include <cstddef>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/json_strict.h"
#include "core/json_write.h"

namespace corvane {

// ---- declarations ----------------------------------------------------------------------------

enum class JsonPresence { required, optional, defaulted };
enum class JsonUnknownKeys { ignore, refuse };

namespace json_codec_detail {
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct unwrap_optional {
  using type = T;
};
template <class T>
struct unwrap_optional<std::optional<T>> {
  using type = T;
};

struct NullWhenAbsent {};
struct Required {};
struct Defaulted {};
struct Lenient {};
template <class C>
struct Codec {
  using type = C;
};
template <class Default, class... Opts>
struct pick_codec {
  using type = Default;
};
template <class Default, class C, class... Rest>
struct pick_codec<Default, Codec<C>, Rest...> {
  using type = C;
};
template <class Default, class First, class... Rest>
struct pick_codec<Default, First, Rest...> {
  using type = typename pick_codec<Default, Rest...>::type;
};
}  // namespace json_codec_detail

inline constexpr json_codec_detail::NullWhenAbsent json_null_when_absent{};
inline constexpr json_codec_detail::Required json_required{};
inline constexpr json_codec_detail::Defaulted json_defaulted{};
inline constexpr json_codec_detail::Lenient json_lenient{};
template <class C>
inline constexpr json_codec_detail::Codec<C> json_codec{};

template <class T>
struct JsonDefaultCodec;

// Wire names are short; a longer one does not compile.
inline constexpr std::size_t kMaxJsonFieldName = 60;
namespace json_codec_detail {
inline void name_too_long() {}  // not constexpr: a declaration that calls it is no constant
}  // namespace json_codec_detail

// One member: its wire name, where it lives, its codec and rules (all part of the type, so
// that every rule is decided when the code is compiled).
template <class Record, class Member, class Codec, JsonPresence Presence, bool NullWhenAbsent,
          bool Lenient>
struct JsonField {
  using record_type = Record;
  using member_type = Member;
  using value_type = typename json_codec_detail::unwrap_optional<Member>::type;
  using codec = Codec;
  static constexpr bool is_optional = json_codec_detail::is_optional<Member>::value;
  static constexpr JsonPresence presence = Presence;
  static constexpr bool null_when_absent = NullWhenAbsent;
  static constexpr bool lenient = Lenient;

  std::string_view name;
  Member Record::*member;
  // `,"name":`, what the text writer appends before the value, made when the code is compiled.
  std::array<char, kMaxJsonFieldName + 4> key_text{};

  constexpr JsonField(std::string_view n, Member Record::*m) : name(n), member(m) {
    if (n.size() > kMaxJsonFieldName) json_codec_detail::name_too_long();
    key_text[0] = ',';
    key_text[1] = '"';
    for (std::size_t i = 0; i < n.size(); ++i) key_text[i + 2] = n[i];
    key_text[n.size() + 2] = '"';
    key_text[n.size() + 3] = ':';
  }
  std::string_view key() const { return {key_text.data(), name.size() + 4}; }
};

template <class Record, class Member, class... Opts>
constexpr auto json_field(std::string_view name, Member Record::*member, Opts...) {
  namespace d = json_codec_detail;
  constexpr bool opt = d::is_optional<Member>::value;
  constexpr bool required = (std::is_same_v<Opts, d::Required> || ...);
  constexpr bool defaulted = (std::is_same_v<Opts, d::Defaulted> || ...);
  constexpr bool null_when_absent = (std::is_same_v<Opts, d::NullWhenAbsent> || ...);
  constexpr bool lenient = (std::is_same_v<Opts, d::Lenient> || ...);
  static_assert(!(required && defaulted), "a member is required or defaulted, not both");
  static_assert(opt || !null_when_absent, "only an optional member can be absent");
  // A lenient member may be absent, whatever its type, unless json_required says otherwise.
  constexpr JsonPresence presence = defaulted                        ? JsonPresence::defaulted
                                    : required || (!opt && !lenient) ? JsonPresence::required
                                                                     : JsonPresence::optional;
  using Value = typename d::unwrap_optional<Member>::type;
  using Codec = typename d::pick_codec<JsonDefaultCodec<Value>, Opts...>::type;
  return JsonField<Record, Member, Codec, presence, null_when_absent, lenient>{name, member};
}

template <class Record, class... Fields>
struct JsonRecordSpec {
  std::string_view name;
  JsonRecordForm form = JsonRecordForm::object;
  JsonUnknownKeys unknown = JsonUnknownKeys::ignore;
  std::tuple<Fields...> fields;

  constexpr JsonRecordSpec refuse_unknown() const {
    JsonRecordSpec s = *this;
    s.unknown = JsonUnknownKeys::refuse;
    return s;
  }
  constexpr JsonRecordSpec object_or_array() const {
    JsonRecordSpec s = *this;
    s.form = JsonRecordForm::object_or_array;
    return s;
  }
};

// `name` is the record's name in error texts ("struct Name", "invalid length ...").
template <class Record, class... Fields>
constexpr JsonRecordSpec<Record, Fields...> json_record(std::string_view name, Fields... fields) {
  static_assert((std::is_same_v<typename Fields::record_type, Record> && ...),
                "each member belongs to the record");
  return {name, JsonRecordForm::object, JsonUnknownKeys::ignore, std::tuple<Fields...>{fields...}};
}

// A record whose members are only ever read and written inside another object (the variants of
// an internally tagged enumeration): the name comes from the reader the caller gives.
template <class Record, class... Fields>
constexpr JsonRecordSpec<Record, Fields...> json_members(Fields... fields) {
  return json_record<Record>("", fields...);
}

template <class T>
concept JsonDeclared = requires { T::json_fields(); };

template <JsonDeclared T>
inline constexpr auto json_spec_of = T::json_fields();

// ---- writing values ------------------------------------------------------------------------

template <JsonDeclared T>
void append_json_record(std::string& out, const T& record);
template <JsonDeclared T>
nlohmann::ordered_json json_record_value(const T& record);

namespace json_codec_detail {

template <class T>
concept WritesItself = requires(const T& t, std::string& out) {
  t.write(out);
  { t.to_value() } -> std::convertible_to<nlohmann::ordered_json>;
};
template <class T>
concept Serializes = requires(const T& t) {
  { t.serialize() } -> std::convertible_to<nlohmann::ordered_json>;
};
template <class T>
concept NamedEnum = std::is_enum_v<T> && requires { JsonEnumNames<T>::names; };

template <class T>
void append_integer(std::string& out, T v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, static_cast<std::size_t>(r.ptr - buf));
}

}  // namespace json_codec_detail

// Compact text of one value (see the default codec above).
template <class T>
void append_json_value(std::string& out, const T& v) {
  namespace d = json_codec_detail;
  if constexpr (std::is_same_v<T, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (std::is_integral_v<T>) {
    d::append_integer(out, v);
  } else if constexpr (std::is_floating_point_v<T>) {
    append_json_float(out, static_cast<double>(v));
  } else if constexpr (std::is_same_v<T, std::string>) {
    append_json_quoted(out, v);
  } else if constexpr (d::NamedEnum<T>) {
    // Our own names: nothing in them to escape.
    out += '"';
    out += json_enum_name(v);
    out += '"';
  } else if constexpr (std::is_same_v<T, nlohmann::json> ||
                       std::is_same_v<T, nlohmann::ordered_json>) {
    out += dump_compact(v);
  } else if constexpr (d::is_optional<T>::value) {
    if (v)
      append_json_value(out, *v);
    else
      out += "null";
  } else if constexpr (JsonDeclared<T>) {
    append_json_record(out, v);
  } else if constexpr (d::WritesItself<T>) {
    v.write(out);
  } else if constexpr (d::Serializes<T>) {
    out += dump_compact(v.serialize());
  } else if constexpr (requires { typename T::mapped_type; }) {
    static_assert(std::is_same_v<typename T::key_type, std::string>, "maps have text keys");
    out += '{';
    bool first = true;
    for (const auto& [key, item] : v) {
      if (!first) out += ',';
      first = false;
      append_json_quoted(out, key);
      out += ':';
      append_json_value(out, item);
    }
    out += '}';
  } else {
    static_assert(requires { v.begin(); v.end(); }, "no JSON form for this type");
    out += '[';
    bool first = true;
    for (const auto& item : v) {
      if (!first) out += ',';
      first = false;
      append_json_value(out, item);
    }
    out += ']';
  }
}

// The same value as an ordered value.
template <class T>
nlohmann::ordered_json json_value_of(const T& v) {
  namespace d = json_codec_detail;
  using nlohmann::ordered_json;
  if constexpr (std::is_same_v<T, bool> || std::is_integral_v<T> ||
                std::is_same_v<T, std::string> || std::is_same_v<T, ordered_json>) {
    return ordered_json(v);
  } else if constexpr (std::is_floating_point_v<T>) {
    if (!std::isfinite(v)) return nullptr;
    return ordered_json(static_cast<double>(v));
  } else if constexpr (d::NamedEnum<T>) {
    return ordered_json(json_enum_name(v));
  } else if constexpr (std::is_same_v<T, nlohmann::json>) {
    return ordered_json(v);
  } else if constexpr (d::is_optional<T>::value) {
    if (!v) return nullptr;
    return json_value_of(*v);
  } else if constexpr (JsonDeclared<T>) {
    return json_record_value(v);
  } else if constexpr (d::WritesItself<T>) {
    return v.to_value();
  } else if constexpr (d::Serializes<T>) {
    return v.serialize();
  } else if constexpr (requires { typename T::mapped_type; }) {
    ordered_json o = ordered_json::object();
    for (const auto& [key, item] : v) o[key] = json_value_of(item);
    return o;
  } else {
    ordered_json a = ordered_json::array();
    for (const auto& item : v) a.push_back(json_value_of(item));
    return a;
  }
}

// A value read as its ordered form: the members come in byte order of the keys (the strict
// reader's value keeps no other order).
template <>
struct JsonRead<nlohmann::ordered_json> {
  static Result<nlohmann::ordered_json> read(const nlohmann::json& v) {
    return nlohmann::ordered_json(v);
  }
};

template <class T>
struct JsonDefaultCodec {
  static Result<T> read(const nlohmann::json& v) { return JsonRead<T>::read(v); }
  static void write(std::string& out, const T& v) { append_json_value(out, v); }
  static nlohmann::ordered_json value(const T& v) { return json_value_of(v); }
};

// ---- codecs for common rules ---------------------------------------------------------------

// An enumeration only as its name, a JSON string (the one-key object form JsonRead also
// reads is refused as "invalid type: ..., expected a string").
template <class E>
struct JsonEnumString {
  static Result<E> read(const nlohmann::json& v) {
    if (!v.is_string()) return json_invalid_type(v, "a string");
    return JsonRead<E>::read(v);
  }
  static void write(std::string& out, E e) { append_json_value(out, e); }
  static nlohmann::ordered_json value(E e) { return json_value_of(e); }
};

// Any JSON object ("invalid type: ..., expected a map" for anything else).
struct JsonObjectValue {
  static Result<nlohmann::json> read(const nlohmann::json& v) {
    if (!v.is_object()) return json_invalid_type(v, "a map");
    return v;
  }
  static void write(std::string& out, const nlohmann::json& v) { out += dump_compact(v); }
  static nlohmann::ordered_json value(const nlohmann::json& v) { return nlohmann::ordered_json(v); }
};

// A list whose items that do not read as T are skipped.
template <class T>
struct JsonReadableItems {
  static Result<std::vector<T>> read(const nlohmann::json& v) {
    if (!v.is_array()) return json_invalid_type(v, "a sequence");
    std::vector<T> out;
    out.reserve(v.size());
    for (const auto& item : v)
      if (auto r = JsonRead<T>::read(item)) out.push_back(std::move(*r));
    return out;
  }
  static void write(std::string& out, const std::vector<T>& v) { append_json_value(out, v); }
  static nlohmann::ordered_json value(const std::vector<T>& v) { return json_value_of(v); }
};

// ---- reading and writing records -----------------------------------------------------------

namespace json_codec_detail {

// A value read with a codec, so that JsonObjectReader's rules apply to it as to any type.
template <class Codec, class V>
struct Coded {
  V value;
  static Result<Coded> read_json(const nlohmann::json& v) {
    auto r = Codec::read(v);
    if (!r) return std::move(r).error();
    return Coded{std::move(*r)};
  }
};

template <class Codec, class V>
inline constexpr bool plain = std::is_same_v<Codec, JsonDefaultCodec<V>>;

template <class Codec, class V>
using read_as = std::conditional_t<plain<Codec, V>, V, Coded<Codec, V>>;

template <class Codec, class V>
V unwrap(read_as<Codec, V>&& x) {
  if constexpr (plain<Codec, V>)
    return std::move(x);
  else
    return std::move(x.value);
}
template <class Codec, class V>
read_as<Codec, V> wrap(V&& x) {
  if constexpr (plain<Codec, V>)
    return std::move(x);
  else
    return Coded<Codec, V>{std::move(x)};
}
template <class Codec, class V>
std::optional<V> unwrap(std::optional<read_as<Codec, V>>&& x) {
  if (!x) return std::nullopt;
  return unwrap<Codec, V>(std::move(*x));
}
template <class Codec, class V>
std::optional<read_as<Codec, V>> wrap(std::optional<V>&& x) {
  if (!x) return std::nullopt;
  return wrap<Codec, V>(std::move(*x));
}

template <class F, class T>
void read_field(JsonObjectReader& r, T& out, const F& f) {
  using V = typename F::value_type;
  using C = typename F::codec;
  using A = read_as<C, V>;
  auto& m = out.*(f.member);
  if constexpr (F::lenient) {
    const nlohmann::json* v = r.declare(f.name, F::presence == JsonPresence::required);
    if (v && !v->is_null()) {
      if (auto x = C::read(*v)) m = std::move(*x);
    }
  } else if constexpr (F::presence == JsonPresence::optional) {
    m = unwrap<C, V>(r.optional<A>(f.name));
  } else if constexpr (F::presence == JsonPresence::required) {
    if constexpr (F::is_optional)
      m = unwrap<C, V>(r.required<std::optional<A>>(f.name));
    else
      m = unwrap<C, V>(r.required<A>(f.name));
  } else if constexpr (F::is_optional) {
    m = unwrap<C, V>(r.defaulted<std::optional<A>>(f.name, wrap<C, V>(std::move(m))));
  } else {
    m = unwrap<C, V>(r.defaulted<A>(f.name, wrap<C, V>(std::move(m))));
  }
}

// Inlined into the record's writer, as a writer by hand would be: events are written member
// by member, many thousands a second.
template <class F, class T>
[[gnu::always_inline]] inline void write_field(std::string& out, const T& record, const F& f) {
  const auto& m = record.*(f.member);
  if constexpr (F::is_optional) {
    if (m) {
      out += f.key();
      F::codec::write(out, *m);
    } else if constexpr (F::null_when_absent) {
      out += f.key();
      out += "null";
    }
  } else {
    out += f.key();
    F::codec::write(out, m);
  }
}

template <class F, class T>
void add_field(nlohmann::ordered_json& o, const T& record, const F& f) {
  const auto& m = record.*(f.member);
  if constexpr (F::is_optional) {
    if (m)
      o[f.name] = F::codec::value(*m);
    else if constexpr (F::null_when_absent)
      o[f.name] = nullptr;
  } else {
    o[f.name] = F::codec::value(m);
  }
}

}  // namespace json_codec_detail

// Declares the record's members in `r` and reads them into `out`, in declared order. For a
// record read from an object that holds more (a tagged variant's members beside the tag).
template <JsonDeclared T>
void read_json_members(JsonObjectReader& r, T& out) {
  std::apply([&](const auto&... f) { (json_codec_detail::read_field(r, out, f), ...); },
             json_spec_of<T>.fields);
}

template <JsonDeclared T>
Result<T> read_json_record(const nlohmann::json& v) {
  constexpr const auto& spec = json_spec_of<T>;
  JsonObjectReader r(v, spec.name, spec.form);
  T out{};
  read_json_members(r, out);
  if constexpr (spec.unknown == JsonUnknownKeys::refuse) r.deny_unknown();
  return r.finish(std::move(out));
}

// `,"key":value` for each member written, in declared order: the members of a record that
// follow other members of the same object.
template <JsonDeclared T>
void append_json_members(std::string& out, const T& record) {
  std::apply([&](const auto&... f) { (json_codec_detail::write_field(out, record, f), ...); },
             json_spec_of<T>.fields);
}

template <JsonDeclared T>
void append_json_record(std::string& out, const T& record) {
  const std::size_t start = out.size();
  append_json_members(out, record);
  if (out.size() == start) {
    out += "{}";
    return;
  }
  out[start] = '{';  // the first member's comma
  out += '}';
}

template <JsonDeclared T>
std::string json_record_text(const T& record) {
  std::string out;
  append_json_record(out, record);
  return out;
}

// Adds the record's members to `o`, in declared order.
template <JsonDeclared T>
void add_json_members(nlohmann::ordered_json& o, const T& record) {
  std::apply([&](const auto&... f) { (json_codec_detail::add_field(o, record, f), ...); },
             json_spec_of<T>.fields);
}

template <JsonDeclared T>
nlohmann::ordered_json json_record_value(const T& record) {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  add_json_members(o, record);
  return o;
}

// Declared records read with JsonRead (as members of other records, in lists, ...) unless they
// keep a read_json of their own.
template <JsonDeclared T>
  requires(!requires(const nlohmann::json& v) { T::read_json(v); })
struct JsonRead<T> {
  static Result<T> read(const nlohmann::json& v) { return read_json_record<T>(v); }
};

}  // namespace corvane
