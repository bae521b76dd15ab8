// The process-wide Lumidex configuration: the environments file located, seeded, validated and
// loaded once at start-up, and the active environment chosen on the command line.
//
// Where the file lives: the path named by CORVANE_LUMIDEX_CONFIG_FILE (when set, valid UTF-8
// and not blank; used as given), else `<app data>/lumidex.environments.json`. It is seeded
// from the copy shipped in `<resources>/config/` when it is missing, and in dev and test
// without the variable at every start, so that a developer always runs the shipped settings;
// in production the local file, once seeded, is kept with the user's changes.
//
// The active environment is not stored: it is read from the process arguments at each call
// ("--dev" wins over "--test"; anything else is production).
//
// LumidexConfigStore::process() is the one store of the program; the program fills it once.
// Separate instances exist for tests, and unload() empties one so that a test can fill the
// program's store with environments of its own. All operations are synchronous and thread-safe: readers
// copy under a shared lock, update_mcp writes the file while holding the exclusive lock.
// (A C++ lock cannot be poisoned, so the "lock damaged" failures never occur.)
#pragma once

#include <filesystem>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "services/lumidex/environment_config.h"

namespace corvane::lumidex {

inline constexpr const char* kConfigFileVariable = "CORVANE_LUMIDEX_CONFIG_FILE";

// dev when any argument is exactly "--dev", else test when one is exactly "--test", else
// production. Case-sensitive; no forms with a value.
LumidexEnvironment environment_from_arguments(std::span<const std::string> args);

// Records the process arguments (argv[0] included) for lumidex_active_environment. The shell
// calls it once at start; tests call it to switch environments. Until it is called, the
// arguments are read from /proc/self/cmdline.
void set_process_arguments(int argc, const char* const* argv);
void set_process_arguments(std::vector<std::string> args);

// The active environment, from the process arguments.
LumidexEnvironment lumidex_active_environment();

// What initialisation reads besides the file system.
struct LumidexConfigSources {
  std::filesystem::path app_data_dir;   // already created by the caller
  std::filesystem::path resource_root;  // the folder of the files shipped beside the program
  std::optional<std::string> override_file;  // raw value of CORVANE_LUMIDEX_CONFIG_FILE
  std::filesystem::path build_seed;  // the source tree's copy, for runs from a build folder

  // The sources of this process: the variable from the environment, the seed of this build.
  static LumidexConfigSources from_environment(const std::filesystem::path& app_data_dir,
                                               const std::filesystem::path& resource_root);
};

class LumidexConfigStore {
 public:
  LumidexConfigStore() = default;
  LumidexConfigStore(const LumidexConfigStore&) = delete;
  LumidexConfigStore& operator=(const LumidexConfigStore&) = delete;

  // The program's store.
  static LumidexConfigStore& process();

  // Fills the program's store from this process's sources; returns the loaded file's path.
  static Result<std::filesystem::path> initialize(const std::filesystem::path& app_data_dir,
                                                  const std::filesystem::path& resource_root);

  // Locates, seeds and loads the file, then fills this store. Errors: those of
  // read_environments_file and write_environments_file (of the seed copy or of the file),
  // and "Lumidex 配置已初始化" when the store is already filled (a file seeded on the way stays).
  Result<std::filesystem::path> load(const LumidexConfigSources& sources);

  // A copy of the active environment's settings; "Lumidex 配置尚未初始化" before load.
  Result<LumidexEnvironmentConfig> active_environment() const;
  // A copy of one environment's settings, active or not; the same error before load.
  Result<LumidexEnvironmentConfig> environment(LumidexEnvironment env) const;
  // The active environment's capability MCP server address.
  Result<std::string> mcp_environment() const;

  // Stores an external-client token for `env` when that environment has none (blank counts
  // as none) and `token` is not blank, and writes the file. True when stored; false when
  // nothing changed. A failed write is returned as the error, the token stays in memory.
  Result<bool> update_mcp(LumidexEnvironment env, std::optional<std::string> token);

  // The loaded file's path; nothing before load.
  std::optional<std::filesystem::path> path() const;

  // Forgets what load filled in (the file stays): readers answer as before load until the
  // next load.
  void unload();

 private:
  struct State {
    std::filesystem::path path;
    LumidexEnvironmentsConfig config;
  };
  mutable std::shared_mutex mu_;
  std::optional<State> state_;
};

// The origin (lower-case scheme://host, the port when not the scheme's default) of a platform
// web address the window may frame: http or https with a host outside the reserved "example"
// domain (the shipped seed's placeholder hosts). None otherwise.
std::optional<std::string> embeddable_web_origin(std::string_view web_base_url);

// The active environment's webBaseUrl / apiBaseUrl exactly as stored, or the store's error.
Result<std::string> active_web_base_url(
    const LumidexConfigStore& store = LumidexConfigStore::process());
Result<std::string> active_api_base_url(
    const LumidexConfigStore& store = LumidexConfigStore::process());

}  // namespace corvane::lumidex
