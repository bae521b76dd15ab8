// The one reader of a command's arguments, for application commands and framework operations
// alike, with the shell's error texts:
//   invalid args `KEY` for command `NAME`: command NAME missing required key KEY
//   invalid args `KEY` for command `NAME`: <the strict JSON reader's text>
//   invalid args `KEY` for command `NAME`: <a check of the command's own>
// An optional argument that is missing or null is absent; members no argument names are
// ignored. The first failing argument is the answer and the command body does not run.
//
// A command with several arguments reads them at once, in order; a std::optional type is an
// optional argument:
//
//   auto in = CommandArgs("session_archive", json).all<std::string, std::optional<bool>>(
//       "id", "require_empty_queue");
//   if (!in) co_return std::move(in).error();
//   auto& [id, require_empty] = *in;
//
// Depends on the strict reader alone (the fuzz build compiles it without the application).
#pragma once

#include <nlohmann/json.hpp>

#include <array>
#include <optional>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "core/error.h"
#include "core/json_strict.h"

namespace corvane::commands {

// The text for argument `key` of `command` that fails for `reason`.
Error invalid_arg(std::string_view command, std::string_view key, std::string_view reason);

// Holds references: use it within the handler that received the arguments.
class CommandArgs {
 public:
  CommandArgs(std::string_view command, const nlohmann::json& args)
      : command_(command), args_(args) {}

  template <class T>
  Result<T> required(std::string_view key) const {
    const nlohmann::json* v = find(key);
    if (!v) return missing(key);
    return read<T>(key, *v);
  }

  template <class T>
  Result<std::optional<T>> optional(std::string_view key) const {
    const nlohmann::json* v = find(key);
    if (!v || v->is_null()) return std::optional<T>();
    auto r = read<T>(key, *v);
    if (!r) return std::move(r).error();
    return std::optional<T>(std::move(*r));
  }

  // required<T>(key), or optional<V>(key) when T is std::optional<V>.
  template <class T>
  Result<T> get(std::string_view key) const {
    if constexpr (is_optional_arg<T>::value)
      return optional<typename T::value_type>(key);
    else
      return required<T>(key);
  }

  // The arguments `keys` name, as get<T> reads them, in order; the first that fails is the error.
  template <class... T, class... Keys>
  Result<std::tuple<T...>> all(const Keys&... keys) const {
    static_assert(sizeof...(T) == sizeof...(Keys), "one type an argument");
    return all_of<T...>(std::index_sequence_for<T...>{}, {std::string_view(keys)...});
  }

  // The error for an argument that was read but fails a check of the command's own.
  Error invalid(std::string_view key, std::string_view reason) const {
    return invalid_arg(command_, key, reason);
  }

  // The argument's raw value, or nullptr when it is missing.
  const nlohmann::json* find(std::string_view key) const;

 private:
  Error missing(std::string_view key) const;

  template <class T>
  Result<T> read(std::string_view key, const nlohmann::json& v) const {
    auto r = read_json<T>(v);
    if (!r) return invalid(key, r.error().text());
    return r;
  }

  template <class... T, std::size_t... I>
  Result<std::tuple<T...>> all_of(std::index_sequence<I...>,
                                  const std::array<std::string_view, sizeof...(T)>& keys) const {
    std::tuple<T...> out;
    std::optional<Error> failed;
    ((failed ? void() : take(keys[I], std::get<I>(out), failed)), ...);
    if (failed) return std::move(*failed);
    return out;
  }

  template <class V>
  void take(std::string_view key, V& out, std::optional<Error>& failed) const {
    auto r = get<V>(key);
    if (r)
      out = std::move(*r);
    else
      failed = std::move(r).error();
  }

  template <class V>
  struct is_optional_arg : std::false_type {};
  template <class V>
  struct is_optional_arg<std::optional<V>> : std::true_type {};

  std::string_view command_;
  const nlohmann::json& args_;
};

}  // namespace corvane::commands
