/*
 * Looks up raw argument values and words the errors for arguments that are missing or fail a
 * check.
 */
#include "commands/context/command_args.h"

#include <fmt/format.h>

namespace corvane::commands {

Error invalid_arg(std::string_view command, std::string_view key, std::string_view reason) {
  return Error::plain(fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason));
}

const nlohmann::json* CommandArgs::find(std::string_view key) const {
  // Arguments that are not an object, such as null or an array, count as having no keys.
  if (!args_.is_object()) return nullptr;
  auto it = args_.find(key);
  return it == args_.end() ? nullptr : &*it;
}

Error CommandArgs::missing(std::string_view key) const {
  return invalid(key, fmt::format("command {} missing required key {}", command_, key));
}

}  // namespace corvane::commands
