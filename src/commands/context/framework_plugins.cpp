/*
 * Carries out the plugin operations a page invokes and delivers their answers through a Reply
 * callback. A request passes from invoke, which wraps the responder, to call, which asks the
 * capability authority, and only then to run, a chain of exact name comparisons. A branch that
 * finishes at once answers through the local helper; one that finishes on another thread moves the
 * reply into shared ownership first. Both empty the caller's reply as they take it, and call
 * relies on that to know whether an answer is still owed after an exception.
 */
#include "commands/context/framework_plugins.h"

#include "commands/context/command_args.h"
#include "commands/context/dialog_grants.h"

#include <fmt/format.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "app_context/generated_context.h"
#include "core/json_strict.h"
#include "core/record_codec.h"
#include "core/runtime.h"
#include "platform/folders.h"
#include "platform/opener.h"
#include "platform/window/window.h"

namespace corvane::commands {
namespace {

constexpr const char* kDialogUnavailable =
    "DIALOG_UNAVAILABLE: 当前页面无法打开系统文件对话框";

using nlohmann::json;
namespace fs = std::filesystem;

Result<std::string> event_name_arg(const CommandArgs& args) {
  auto name = args.required<std::string>("event");
  // A failed read skips this check and is returned as it is, so a missing or mistyped name keeps
  // its own error text.
  if (name && !shell::is_valid_event_name(*name))
    return args.invalid("event",
                        "Event name must include only alphanumeric characters, `-`, `/`, `:` "
                        "and `_`.");
  return name;
}

struct FilterArg {
  std::string name;
  std::vector<std::string> extensions;
  static constexpr auto json_fields() {
    return json_record<FilterArg>("DialogFilter", json_field("name", &FilterArg::name),
                                  json_field("extensions", &FilterArg::extensions));
  }
};

struct DialogArgs {
  std::optional<std::string> title;
  bool multiple = false;
  bool directory = false;
  std::optional<std::string> default_path;
  std::optional<std::vector<FilterArg>> filters;
  static constexpr auto json_fields() {
    return json_record<DialogArgs>("DialogOptions", json_field("title", &DialogArgs::title),
                                   json_field("multiple", &DialogArgs::multiple, json_defaulted),
                                   json_field("directory", &DialogArgs::directory, json_defaulted),
                                   json_field("defaultPath", &DialogArgs::default_path),
                                   json_field("filters", &DialogArgs::filters));
  }

  // Callable only on an rvalue, because it moves the filter texts out of this object. An absent
  // title or default path becomes an empty string, and absent filters add none.
  platform::FileDialogOptions options() && {
    platform::FileDialogOptions o;
    o.title = title.value_or("");
    o.multiple = multiple;
    o.directory = directory;
    o.default_path = default_path.value_or("");
    if (filters)
      for (auto& f : *filters) o.filters.push_back({std::move(f.name), std::move(f.extensions)});
    return o;
  }
};

// The folders a page may ask for by name.
Result<fs::path> base_directory(std::string_view name) {
  // Names match exactly: `Home` or `downloads` falls through to the error that lists the accepted
  // ones.
  if (name == "home") return platform::home_dir();
  if (name == "appData") return platform::app_data_dir();
  if (name == "config") return platform::config_dir();
  if (name == "cache") return platform::cache_dir();
  if (name == "download") return platform::downloads_dir();
  return invalid_arg("resolve_directory", "directory",
                     fmt::format("unknown variant `{}`, expected one of `home`, `appData`, "
                                 "`config`, `cache`, `download`",
                                 name));
}

// A relative path below the folder: never absolute and never climbing out of it.
Result<fs::path> relative_below(std::string_view text) {
  // Normalising first folds inner ".." parts, so one that climbs out can only remain at the front:
  // "a/../../b" becomes "../b" and is refused, while "a/../b" becomes "b" and passes.
  fs::path p = fs::path(text).lexically_normal();
  // The emptiness test comes before begin() is dereferenced; an empty text is accepted and stands
  // for the folder itself.
  if (p.is_absolute() || (!p.empty() && *p.begin() == ".."))
    return invalid_arg("resolve_directory", "path", "must be a relative path inside the folder");
  return p;
}

using SharedReply = std::shared_ptr<FrameworkPlugins::Reply>;

// Runs `work` on the blocking pool and answers with its result.
void answer_from_pool(Runtime& runtime, SharedReply reply, std::function<Result<json>()> work) {
  // The reply is copied into the closure, not moved, because it is needed again below when the
  // post is refused.
  bool posted = runtime.post_blocking([reply, work = std::move(work)]() mutable {
    Result<json> result = Error::plain("internal error");
    // Only the work is inside the try. The reply is called after it, so an exception from the
    // reply is not taken for a failure of the work and answered a second time.
    try {
      result = work();
    } catch (const std::exception& e) {
      result = Error::plain(fmt::format("internal error: {}", e.what()));
    }
    (*reply)(std::move(result));
  });
  if (!posted) (*reply)(Error::plain("runtime is shut down"));
}

// A cancelled chooser and an empty selection both give null. With `many`, a single path is still
// an array, as in ["/a"]; without it the first path is given as a plain string.
json dialog_answer(const std::optional<std::vector<std::string>>& chosen, bool many) {
  if (!chosen || chosen->empty()) return nullptr;
  if (many) return json(*chosen);
  return json(chosen->front());
}

}  // namespace

FrameworkPlugins::FrameworkPlugins(shell::WindowServer& server, Runtime& runtime,
                                   const app_context::GeneratedContext& context,
                                   DialogGrants& grants)
    : server_(server), runtime_(runtime), context_(context), grants_(grants) {}

void FrameworkPlugins::invoke(shell::IpcRequest request, shell::Responder responder) {
  // A std::function must be copyable, so the responder sits behind a shared pointer and copies of
  // the callback answer through the same one.
  auto shared = std::make_shared<shell::Responder>(std::move(responder));
  // The request lives only until this call returns, so work that runs later must hold copies of
  // what it needs.
  call(request, [shared](Result<json> result) { shared->answer(result); });
}

void FrameworkPlugins::call(const shell::IpcRequest& request, Reply reply) {
  // A plain window hosts one webview under its own label.
  app_context::Invocation invocation{request.cmd, request.window_label, request.window_label,
                                     std::nullopt};
  auto admitted = context_.authority.admit(invocation);
  if (!admitted) return reply(std::move(admitted).error());
  try {
    // The reply goes in by reference so that the handler below can see whether run has already
    // taken it.
    run(request, reply);
  } catch (const std::exception& e) {
    // Only allocation or a library can throw here; the page still gets its one answer.
    if (reply) reply(Error::plain(fmt::format("internal error: {}", e.what())));
  }
}

void FrameworkPlugins::run(const shell::IpcRequest& request, Reply& reply) {
  const std::string& cmd = request.cmd;
  const json& args = request.args;
  auto done = [&reply](Result<json> result) {
    Reply r = std::move(reply);
    // A moved-from std::function is in an unspecified state, so the explicit null is what makes
    // the test in call reliable. It is set before the reply runs, so a reply that throws is not
    // called again.
    reply = nullptr;
    r(std::move(result));
  };
  auto window_control = [&](void (*control)()) {
    // The control runs before the answer: if it throws, the reply is still in place and call
    // answers with the error.
    control();
    done(json(nullptr));
  };

  if (cmd == "plugin:app|name") return done(json(context_.config.identity.product_name));
  if (cmd == "plugin:app|version") return done(json(context_.config.identity.version));

  if (cmd == "plugin:event|emit") {
    // The readers are given the short name, so error texts say `emit` and not the full plugin
    // name.
    const CommandArgs a("emit", args);
    auto event = event_name_arg(a);
    if (!event) return done(std::move(event).error());
    // Taken raw, since a payload may be any JSON value; a missing one is sent as null.
    const json* payload = a.find("payload");
    // To pages only: native code never takes a page's word for an event.
    server_.emit_to_pages(*event, payload ? *payload : json(nullptr));
    return done(json(nullptr));
  }
  if (cmd == "plugin:event|listen") {
    auto event = event_name_arg(CommandArgs("listen", args));
    if (!event) return done(std::move(event).error());
    // Ids count up from 1 and stay distinct across threads because the counter is atomic. None is
    // stored here.
    return done(json(next_listener_id_.fetch_add(1)));
  }
  if (cmd == "plugin:event|unlisten") {
    const CommandArgs a("unlisten", args);
    auto event = event_name_arg(a);
    if (!event) return done(std::move(event).error());
    // Read only so that a missing or malformed id fails; the value is not matched against
    // anything.
    auto id = a.required<std::uint64_t>("eventId");
    if (!id) return done(std::move(id).error());
    return done(json(nullptr));
  }

  if (cmd == "plugin:path|resolve_directory") {
    const CommandArgs a("resolve_directory", args);
    auto dir = a.required<std::string>("directory");
    if (!dir) return done(std::move(dir).error());
    auto sub = a.optional<std::string>("path");
    if (!sub) return done(std::move(sub).error());
    fs::path below;
    // When the path is missing or null, `below` stays empty and the answer is the folder itself.
    if (*sub) {
      auto rel = relative_below(**sub);
      if (!rel) return done(std::move(rel).error());
      below = std::move(*rel);
    }
    // The Downloads lookup asks a helper program, so every lookup runs off this thread.
    auto shared = std::make_shared<Reply>(std::move(reply));
    // The local helper would call an empty function from here on, so nothing after the hand-over
    // may use it.
    reply = nullptr;
    answer_from_pool(runtime_, shared, [name = *dir, below]() -> Result<json> {
      auto base = base_directory(name);
      if (!base) return std::move(base).error();
      // Joining an empty path would add a trailing separator, turning "/home/u" into "/home/u/".
      fs::path full = below.empty() ? *base : *base / below;
      return json(full.string());
    });
    return;
  }

  if (cmd == "plugin:window|set_title") {
    auto title = CommandArgs("set_title", args).required<std::string>("value");
    if (!title) return done(std::move(title).error());
    platform::set_window_title(*title);
    return done(json(nullptr));
  }
  if (cmd == "plugin:window|show") return window_control(platform::show_window);
  if (cmd == "plugin:window|minimize") return window_control(platform::minimize_window);
  if (cmd == "plugin:window|unminimize") return window_control(platform::unminimize_window);
  if (cmd == "plugin:window|maximize") return window_control(platform::maximize_window);
  if (cmd == "plugin:window|unmaximize") return window_control(platform::unmaximize_window);
  if (cmd == "plugin:window|set_focus") return window_control(platform::focus_window);
  if (cmd == "plugin:window|close") return window_control(platform::close_window);

  if (cmd == "plugin:dialog|open" || cmd == "plugin:dialog|save") {
    bool save = cmd == "plugin:dialog|save";
    auto parsed = CommandArgs(save ? "save" : "open", args).optional<DialogArgs>("options");
    if (!parsed) return done(std::move(parsed).error());
    // Not the answer of a cancelled chooser: the page must tell the user and offer its own way.
    if (!platform::file_dialogs_available()) return done(Error::plain(kDialogUnavailable));
    platform::FileDialogOptions options =
        *parsed ? std::move(**parsed).options() : platform::FileDialogOptions{};
    // Read before the options are moved into the dialog call. A save answers one path even if the
    // page asked for several.
    bool many = !save && options.multiple;
    auto shared = std::make_shared<Reply>(std::move(reply));
    reply = nullptr;
    // Null for an open dialog, whose paths are not granted for writing. The pointer is used when
    // the chooser answers, so the grants must still exist then.
    DialogGrants* grants = save ? &grants_ : nullptr;
    auto answer = [shared, many, grants](std::optional<std::vector<std::string>> chosen) {
      // Granting comes before the reply, so a page that asks to write as soon as it learns the
      // path finds the grant already there.
      if (grants && chosen)
        for (const auto& path : *chosen) grants->grant(path);
      (*shared)(dialog_answer(chosen, many));
    };
    if (save)
      platform::save_file_dialog(std::move(options), answer);
    else
      platform::open_file_dialog(std::move(options), answer);
    return;
  }

  if (cmd == "plugin:opener|open_url") {
    const CommandArgs a("open_url", args);
    auto url = a.required<std::string>("url");
    if (!url) return done(std::move(url).error());
    // Checked before the opener is called, so a refused URL gets an argument error and nothing is
    // started.
    if (!platform::url_allowed(*url))
      return done(a.invalid("url", "only http, https and mailto URLs are opened"));
    auto st = platform::open_url(*url);
    if (!st) return done(std::move(st).error());
    return done(json(nullptr));
  }

  // Reached by an admitted name that no branch above matches; the text carries the whole name,
  // prefix included.
  done(Error::plain(fmt::format("Command {} not found", cmd)));
}

}  // namespace corvane::commands
