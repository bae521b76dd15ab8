// The one reader of a command's arguments, for application commands and framework operations
// alike, with the shell's error texts:
//   invalid args `KEY` for command `NAME`: command NAME missing required key KEY
//   invalid args `KEY` for command `NAME`: <the strict JSON reader's text>
//   invalid args `KEY` for command `NAME`: <a check of the command's own>
// An optional argument that is missing or null is absent; members no argument names are
// ignored. The first failing argument is the answer and the command body does not run.
//
// Depends on the strict reader alone (the fuzz build compiles it without the application).
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string_view>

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

  std::string_view command_;
  const nlohmann::json& args_;
};

}  // namespace corvane::commands
