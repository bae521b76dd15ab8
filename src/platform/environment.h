// The environment of the children we start, and the secrets we take out of our own.
//
// A child never gets a copy of our environment: it gets the variables of the groups it needs
// (EnvNeed), less what its caller removes, plus what its caller sets for it. Our own
// configuration (every CORVANE_* variable, and the names given to keep_from_children) reaches
// no child whatever its groups say; only a pair its caller sets can give such a name.
//
// A secret handed to us through the environment is taken out of it once at start, before the
// first thread (take_from_environment): it is then in no child, not even in one that a library
// starts behind our back, and it is read through environment_value.
//
// take_from_environment and keep_from_children run before the process starts a thread; every
// other function here is thread-safe as far as getenv is (no concurrent setenv).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"

namespace corvane::platform {

// What a child needs of our environment, by purpose.
enum class EnvNeed : std::uint8_t {
  // PATH, HOME, who the user is (USER, LOGNAME, SHELL), TMPDIR, TZ, the locale (LANG, LANGUAGE,
  // LC_*) and where programs keep the user's settings and caches (the XDG base folders).
  basics,
  // The proxy settings (both letter cases) and the certificate bundles a download honours.
  network,
  // The display, the session bus and the desktop's choices: openers, clipboards, terminals.
  desktop,
  // The user's ssh and gpg agents: git over ssh, signed commits.
  key_agents,
  // Where the user's toolchains live (JAVA_HOME, GOPATH, VIRTUAL_ENV, NVM_DIR, ...): the builds
  // and tests an agent or a terminal runs.
  toolchains,
  // What a shell in a terminal expects beside TERM, which its caller sets: EDITOR, VISUAL.
  terminal,
  // git's own set-up (GIT_*, EMAIL).
  git,
  // npm's own set-up (npm_config_*, NPM_CONFIG_*): the user's registry.
  npm,
  // The coding agent's own switches (ANTHROPIC_*, CLAUDE_*, IS_SANDBOX, its time-outs and
  // limits), of which its launch removes the ones it sets itself.
  agent,
};

class EnvNeeds {
 public:
  constexpr EnvNeeds() = default;
  constexpr EnvNeeds(std::initializer_list<EnvNeed> needs) {
    for (EnvNeed n : needs) bits_ |= bit(n);
  }
  constexpr bool has(EnvNeed n) const { return (bits_ & bit(n)) != 0; }

 private:
  static constexpr unsigned bit(EnvNeed n) { return 1u << static_cast<unsigned>(n); }
  unsigned bits_ = 0;
};

// Whether our variable `name` passes the allow-list of `needs`: a name of one of the groups,
// and not one of our own.
bool env_allowed(std::string_view name, EnvNeeds needs);

using EnvPairs = std::vector<std::pair<std::string, std::string>>;

// The environment of a child, from `ours` (NAME=value texts as environ holds them, entries
// without a name skipped): each variable that env_allowed passes, in our order, less `remove`
// (names, or prefixes ending in '*'), then each pair of `set` in order (a later pair replaces
// an earlier one of the same name). A pair whose name is empty or holds '=' or NUL, or whose
// value holds NUL, is refused ("invalid environment variable name \"X\"", "environment
// variable X holds a NUL character").
Result<EnvPairs> child_environment(std::span<const std::string_view> ours, EnvNeeds needs,
                                   const std::vector<std::string>& remove, const EnvPairs& set);

// The same from this process's environment.
Result<EnvPairs> child_environment(EnvNeeds needs, const std::vector<std::string>& remove,
                                   const EnvPairs& set);

// A variable this process set in its own environment for its own libraries' sake, or that is
// its own configuration: no child inherits it, whatever its groups say (a pair its caller sets
// can still give it). Before the first thread.
void keep_from_children(std::string name);

// Takes each variable of `names` that is set out of this process's environment, keeping its
// value for environment_value and for a restart of this program (restart_environment). Before
// the first thread.
void take_from_environment(std::span<const std::string_view> names);

// Takes every variable of our own configuration (CORVANE_*) out of this process's environment,
// as take_from_environment does: a child that a library starts with our whole environment (the
// web engine's helper processes) gets none of them. Before the first thread.
void take_own_configuration();

// The value of `name`: our environment's, else the one taken out of it. The one way our own
// configuration (CORVANE_*) is read once take_own_configuration ran.
std::optional<std::string> environment_value(std::string_view name);

// Our environment with the taken variables back, NAME=value each: what this program gets
// when it replaces itself with its new version.
std::vector<std::string> restart_environment();

}  // namespace corvane::platform
