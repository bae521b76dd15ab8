/*
 * Filters this process's variables down to what a child may inherit, and holds two process-wide
 * lists beside environ: names barred from children, and pairs lifted out of our own environment.
 * An inherited variable must pass env_allowed and then the caller's removals, after which the
 * caller's own pairs are laid on top. Lifted pairs stay readable through environment_value and
 * rejoin the rest in restart_environment. Neither list has a lock, so filling them belongs to
 * start-up.
 */
#include "platform/environment.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

extern char** environ;

namespace corvane::platform {
namespace {

// A name, or a prefix when it ends in '*'.
bool name_matches(std::string_view name, std::string_view pattern) {
  // "LC_*" is cut to "LC_", so LC_ALL passes and LANG does not; a lone "*" would match every name.
  // A '*' elsewhere in the pattern is an ordinary character. The empty test guards back(), which
  // is undefined on an empty view.
  if (!pattern.empty() && pattern.back() == '*') return name.starts_with(pattern.substr(0, pattern.size() - 1));
  return name == pattern;
}

// A template because the lists differ in type: an array or vector of views, and vectors of
// std::string. An empty list matches nothing.
template <typename Patterns>
bool matches_any(std::string_view name, const Patterns& patterns) {
  return std::any_of(std::begin(patterns), std::end(patterns),
                     [&](std::string_view p) { return name_matches(name, p); });
}

struct Group {
  EnvNeed need;
  std::vector<std::string_view> names;
};

const std::vector<Group>& groups() {
  // A name may fall under several groups, and any one of them that is asked for admits it:
  // XDG_RUNTIME_DIR is listed in key_agents and also covered by desktop's XDG_*.
  static const std::vector<Group> table = {
      {EnvNeed::basics,
       {"PATH", "HOME", "USER", "LOGNAME", "SHELL", "TMPDIR", "TZ", "LANG", "LANGUAGE", "LC_*",
        "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME", "XDG_CONFIG_DIRS",
        "XDG_DATA_DIRS"}},
      {EnvNeed::network,
       {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy",
        "NO_PROXY", "ftp_proxy", "FTP_PROXY", "SSL_CERT_FILE", "SSL_CERT_DIR", "NODE_EXTRA_CA_CERTS",
        "CURL_CA_BUNDLE", "REQUESTS_CA_BUNDLE"}},
      {EnvNeed::desktop,
       {"DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY", "DBUS_SESSION_BUS_ADDRESS", "XDG_*", "DESKTOP_SESSION",
        "BROWSER", "KDE_FULL_SESSION", "KDE_SESSION_VERSION", "GNOME_DESKTOP_SESSION_ID",
        "MATE_DESKTOP_SESSION_ID", "GTK_*", "QT_*"}},
      {EnvNeed::key_agents, {"SSH_AUTH_SOCK", "SSH_AGENT_PID", "GNUPGHOME", "GPG_AGENT_INFO", "XDG_RUNTIME_DIR"}},
      {EnvNeed::toolchains,
       {"JAVA_HOME", "GOPATH", "GOROOT", "GOBIN", "GOPROXY", "GOPRIVATE", "CARGO_HOME", "RUSTUP_HOME",
        "VIRTUAL_ENV", "CONDA_PREFIX", "CONDA_DEFAULT_ENV", "CONDA_EXE", "PYENV_ROOT", "NVM_DIR", "NVM_BIN",
        "VOLTA_HOME", "PNPM_HOME", "BUN_INSTALL", "DENO_DIR", "GEM_HOME", "GEM_PATH", "RBENV_ROOT",
        "SDKMAN_DIR", "ANDROID_HOME", "ANDROID_SDK_ROOT", "DOTNET_ROOT", "PKG_CONFIG_PATH"}},
      {EnvNeed::terminal, {"EDITOR", "VISUAL"}},
      {EnvNeed::git, {"GIT_*", "EMAIL"}},
      {EnvNeed::npm, {"npm_config_*", "NPM_CONFIG_*"}},
      {EnvNeed::agent,
       {"ANTHROPIC_*", "CLAUDE_*", "IS_SANDBOX", "MAX_THINKING_TOKENS", "MCP_TIMEOUT", "MCP_TOOL_TIMEOUT",
        "MAX_MCP_OUTPUT_TOKENS", "BASH_DEFAULT_TIMEOUT_MS", "BASH_MAX_TIMEOUT_MS", "BASH_MAX_OUTPUT_LENGTH",
        "DISABLE_AUTOUPDATER", "DISABLE_TELEMETRY", "DISABLE_ERROR_REPORTING", "DISABLE_COST_WARNINGS",
        "DISABLE_NON_ESSENTIAL_MODEL_CALLS", "DISABLE_PROMPT_CACHING*", "USE_BUILTIN_RIPGREP"}},
  };
  return table;
}

// Our own configuration: service addresses, switches and the provisioning secret.
constexpr std::array<std::string_view, 1> kOwn{"CORVANE_*"};

// Written before the first thread starts, only read after.
std::vector<std::string>& kept_from_children() {
  static std::vector<std::string> names;
  return names;
}

EnvPairs& taken() {
  static EnvPairs pairs;
  return pairs;
}

// With '=' in a name the text would split elsewhere when read back: name "A=B" with value "c"
// becomes A with value "B=c". A NUL would cut the C string short.
bool valid_env_name(std::string_view name) {
  return !name.empty() && name.find('=') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

}  // namespace

bool env_allowed(std::string_view name, EnvNeeds needs) {
  // The refusal comes before the groups, so it wins over their prefixes: once GTK_THEME is kept
  // from children, desktop's GTK_* no longer lets it through.
  if (matches_any(name, kOwn) || matches_any(name, kept_from_children())) return false;
  return std::any_of(groups().begin(), groups().end(),
                     [&](const Group& g) { return needs.has(g.need) && matches_any(name, g.names); });
}

Result<EnvPairs> child_environment(std::span<const std::string_view> ours, EnvNeeds needs,
                                   const std::vector<std::string>& remove, const EnvPairs& set) {
  EnvPairs env;
  for (std::string_view entry : ours) {
    // The first '=' is the separator, so "A=b=c" is A with value "b=c".
    const auto eq = entry.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    const std::string_view name = entry.substr(0, eq);
    // Removal touches inherited variables only. A name in both `remove` and `set` still reaches
    // the child, with the value from `set`.
    if (env_allowed(name, needs) && !matches_any(name, remove))
      env.emplace_back(std::string(name), std::string(entry.substr(eq + 1)));
  }
  for (const auto& pair : set) {
    const std::string& name = pair.first;
    const std::string& value = pair.second;
    if (!valid_env_name(name)) return fail_plain(fmt::format("invalid environment variable name \"{}\"", name));
    if (value.find('\0') != std::string::npos)
      return fail_plain(fmt::format("environment variable {} holds a NUL character", name));
    // Overwriting the entry found keeps a pair set twice from appearing twice: A=1 followed by A=2
    // leaves one A=2.
    auto it = std::find_if(env.begin(), env.end(), [&](const auto& kv) { return kv.first == name; });
    if (it != env.end()) it->second = value;
    else env.emplace_back(name, value);
  }
  return env;
}

Result<EnvPairs> child_environment(EnvNeeds needs, const std::vector<std::string>& remove, const EnvPairs& set) {
  std::vector<std::string_view> ours;
  // These views point into environ's own texts, so the environment must not change until the call
  // below has copied what it keeps. The test of `e` covers a null environ, as clearenv leaves it.
  for (char** e = environ; e && *e; ++e) ours.emplace_back(*e);
  return child_environment(ours, needs, remove, set);
}

// The name is matched as a pattern, so one ending in '*' bars a whole prefix.
void keep_from_children(std::string name) { kept_from_children().push_back(std::move(name)); }

void take_from_environment(std::span<const std::string_view> names) {
  for (std::string_view name : names) {
    const std::string key(name);
    const char* v = std::getenv(key.c_str());  // NOLINT(concurrency-mt-unsafe): before the first thread
    if (!v) continue;
    // Must come before the fill: `v` points into the environment itself, and copying afterwards
    // would store an empty value. A variable that is set but empty is taken too.
    taken().emplace_back(key, v);
    // The text itself goes too: /proc/PID/environ shows the block the process started with,
    // whatever unsetenv leaves of the list.
    std::fill(const_cast<char*>(v), const_cast<char*>(v) + std::char_traits<char>::length(v), '\0');
    ::unsetenv(key.c_str());
  }
}

void take_own_configuration() {
  // Names are collected first and taken in a second step, because unsetenv shifts the entries of
  // environ and a walk in progress would skip some.
  std::vector<std::string> names;
  for (char** e = environ; e && *e; ++e) {
    const std::string_view entry(*e);
    const auto eq = entry.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    if (matches_any(entry.substr(0, eq), kOwn)) names.emplace_back(entry.substr(0, eq));
  }
  // Built once `names` is complete; a vector that grows moves its strings and would leave earlier
  // views dangling.
  const std::vector<std::string_view> views(names.begin(), names.end());
  take_from_environment(views);
}

std::optional<std::string> environment_value(std::string_view name) {
  // A variable set again after the take (only a test does) is read as it is now.
  if (const char* v = std::getenv(std::string(name).c_str())) return std::string(v);
  for (const auto& [k, v] : taken())
    if (k == name) return v;
  // Means neither set nor taken. A variable with an empty value gives an empty string instead.
  return std::nullopt;
}

// No allow-list applies here and the result holds the taken secrets in clear, so it must not be
// handed to an ordinary child.
std::vector<std::string> restart_environment() {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
  for (const auto& [k, v] : taken()) out.push_back(k + "=" + v);
  return out;
}

}  // namespace corvane::platform
