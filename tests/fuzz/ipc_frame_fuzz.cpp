// libFuzzer target for what an /ipc frame meets first: the window server's frame reader, then
// the argument reader of the command it names. Any frame must give a request or the answer's
// error text, never a crash; a request's arguments must read as handlers read them, each value
// giving a value or the shell's error text.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/context/command_args.h"
#include "core/json_strict.h"
#include "core/json_write.h"
#include "platform/shell/ipc_frame.h"

namespace {

using corvane::commands::CommandArgs;

void check(bool condition) {
  if (!condition) __builtin_trap();
}

// A record argument, as the dialog and notification options are read.
struct Options {
  std::string title;
  std::optional<std::uint64_t> count;
  std::vector<std::string> names;
  static corvane::Result<Options> read_json(const nlohmann::json& v) {
    corvane::JsonObjectReader r(v, "Options");
    Options o;
    o.title = r.required<std::string>("title");
    o.count = r.optional<std::uint64_t>("count");
    o.names = r.defaulted<std::vector<std::string>>("names", {});
    return r.finish(std::move(o));
  }
};

template <class T>
void read_as(const CommandArgs& args, const std::string& prefix, std::string_view key) {
  auto required = args.required<T>(key);
  if (!required) check(required.error().text().starts_with(prefix));
  auto optional = args.optional<T>(key);
  if (!optional) check(optional.error().text().starts_with(prefix));
  check(required.ok() || !optional.ok() || !optional->has_value());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const corvane::shell::IpcFrame frame = corvane::shell::read_ipc_frame(text);
  if (!frame.ok()) {
    check(frame.error.starts_with("invalid IPC request: "));
    return 0;
  }
  check(frame.id.has_value());
  check(frame.args.is_object());

  // What the reader admits is within the nesting cap: writing it and reading it back (as a
  // handler that stores or forwards a value does) gives the same value.
  auto again = corvane::parse_json_strict(corvane::dump_compact(frame.args));
  check(again.ok() && *again == frame.args);

  const CommandArgs args(frame.cmd, frame.args);
  std::vector<std::string> keys;
  for (const auto& item : frame.args.items()) keys.push_back(item.key());
  keys.emplace_back("absent\x01key");
  for (const std::string& key : keys) {
    const std::string prefix =
        "invalid args `" + key + "` for command `" + frame.cmd + "`: ";
    read_as<std::string>(args, prefix, key);
    read_as<std::uint64_t>(args, prefix, key);
    read_as<std::int32_t>(args, prefix, key);
    read_as<bool>(args, prefix, key);
    read_as<double>(args, prefix, key);
    read_as<nlohmann::json>(args, prefix, key);
    read_as<std::vector<std::optional<std::string>>>(args, prefix, key);
    read_as<std::map<std::string, nlohmann::json>>(args, prefix, key);
    read_as<Options>(args, prefix, key);
    const bool present = args.find(key) != nullptr;
    check(present == frame.args.contains(key));
    if (!present)
      check(args.required<nlohmann::json>(key).error().text() ==
            prefix + "command " + frame.cmd + " missing required key " + key);
  }
  return 0;
}
