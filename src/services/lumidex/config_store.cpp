/*
 * Decides which environment is active and holds the loaded settings of all three. Loading picks
 * the file's path, seeds it from a shipped copy where needed, reads it back and then fills the
 * state; until that has happened the reading calls fail. The environment is worked out afresh from
 * the process arguments, so changing the recorded arguments redirects later calls without a
 * reload. Arguments and settings have separate locks, and the argument lock is released before the
 * store's lock is taken.
 */
#include "services/lumidex/config_store.h"

#include <boost/url/parse.hpp>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>

#include "core/text.h"
#include "core/source_dir.h"
#include "platform/environment.h"

namespace corvane::lumidex {
namespace {

constexpr std::string_view kNotInitialized = "Lumidex 配置尚未初始化";

struct ProcessArguments {
  std::mutex mu;
  // Unset means nothing was recorded and /proc is consulted; a recorded empty list counts as
  // recorded and gives production.
  std::optional<std::vector<std::string>> recorded;
};

ProcessArguments& process_arguments() {
  static ProcessArguments args;
  return args;
}

// Arguments in this file each end with a NUL: "app\0--dev\0" gives "app" and "--dev", with no
// empty entry after the last NUL, and an empty argument in the middle is kept. If the file cannot
// be opened the list is empty, which means production.
std::vector<std::string> read_proc_cmdline() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < all.size()) {
    std::size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    out.emplace_back(all, start, end - start);
    start = end + 1;
  }
  return out;
}

bool path_exists(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

}  // namespace

LumidexEnvironment environment_from_arguments(std::span<const std::string> args) {
  bool test = false;
  for (const auto& a : args) {
    // Returns at once because "--dev" wins wherever it stands; "--test" is merely noted, since a
    // "--dev" may still follow.
    if (a == "--dev") return LumidexEnvironment::dev;
    if (a == "--test") test = true;
  }
  return test ? LumidexEnvironment::test : LumidexEnvironment::production;
}

void set_process_arguments(int argc, const char* const* argv) {
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) args.emplace_back(argv[i] ? argv[i] : "");
  set_process_arguments(std::move(args));
}

void set_process_arguments(std::vector<std::string> args) {
  auto& p = process_arguments();
  std::lock_guard lock(p.mu);
  p.recorded = std::move(args);
}

LumidexEnvironment lumidex_active_environment() {
  auto& p = process_arguments();
  {
    // The lock covers the recorded list alone and is gone before /proc is read. What /proc gives
    // is not recorded, so a later set_process_arguments still takes effect.
    std::lock_guard lock(p.mu);
    if (p.recorded) return environment_from_arguments(*p.recorded);
  }
  return environment_from_arguments(read_proc_cmdline());
}

LumidexConfigSources LumidexConfigSources::from_environment(
    const std::filesystem::path& app_data_dir, const std::filesystem::path& resource_root) {
  LumidexConfigSources s;
  s.app_data_dir = app_data_dir;
  s.resource_root = resource_root;
  // Kept raw here; load decides whether the value is usable.
  if (auto v = platform::environment_value(kConfigFileVariable)) s.override_file = std::move(*v);
  s.build_seed = std::filesystem::path(source_dir()) / "resources" / "config" /
                 std::string(kEnvironmentsFileName);
  return s;
}

LumidexConfigStore& LumidexConfigStore::process() {
  static LumidexConfigStore store;
  return store;
}

Result<std::filesystem::path> LumidexConfigStore::initialize(
    const std::filesystem::path& app_data_dir, const std::filesystem::path& resource_root) {
  return process().load(LumidexConfigSources::from_environment(app_data_dir, resource_root));
}

Result<std::filesystem::path> LumidexConfigStore::load(const LumidexConfigSources& sources) {
  // An override that is blank or not valid UTF-8 is treated as if the variable were not set,
  // without an error.
  const bool has_override = sources.override_file && is_valid_utf8(*sources.override_file) &&
                            !is_blank(*sources.override_file);
  const std::filesystem::path path =
      has_override ? std::filesystem::path(*sources.override_file)
                   : sources.app_data_dir / std::string(kEnvironmentsFileName);

  const bool dev_or_test = lumidex_active_environment() != LumidexEnvironment::production;
  // With "--test" and no override, a token saved by update_mcp lasts until the next start, when
  // the shipped copy replaces the file. An override file is seeded only when it is missing, in any
  // environment.
  if (!path_exists(path) || (!has_override && dev_or_test)) {
    std::filesystem::path seed =
        sources.resource_root / "config" / std::string(kEnvironmentsFileName);
    // The source tree's copy is the last resort; if it is missing too, reading it below supplies
    // the error.
    if (!path_exists(seed)) seed = sources.build_seed;
    auto shipped = read_environments_file(seed);
    if (!shipped) return std::move(shipped).error();
    if (auto s = write_environments_file(path, *shipped); !s) return std::move(s).error();
  }

  // Read back even right after seeding, so a seeded file and an existing one take the same path
  // and the state matches what is on disk.
  auto config = read_environments_file(path);
  if (!config) return std::move(config).error();

  // Taken after the file work, so readers are not held up by the disk. A store that is already
  // filled keeps its first state.
  std::unique_lock lock(mu_);
  if (state_) return fail_plain("Lumidex 配置已初始化");
  state_ = State{path, std::move(*config)};
  return path;
}

Result<LumidexEnvironmentConfig> LumidexConfigStore::active_environment() const {
  return environment(lumidex_active_environment());
}

Result<LumidexEnvironmentConfig> LumidexConfigStore::environment(LumidexEnvironment env) const {
  std::shared_lock lock(mu_);
  if (!state_) return fail_plain(std::string(kNotInitialized));
  return state_->config.get(env);
}

Result<std::string> LumidexConfigStore::mcp_environment() const {
  auto env = active_environment();
  if (!env) return std::move(env).error();
  // Moves out of the local copy; the store's own settings are untouched.
  return std::move(env->mcp.capability_url);
}

Result<bool> LumidexConfigStore::update_mcp(LumidexEnvironment env,
                                            std::optional<std::string> token) {
  std::unique_lock lock(mu_);
  if (!state_) return fail_plain(std::string(kNotInitialized));
  auto& current = state_->config.get(env).mcp.external_client_token;
  // Checked under the exclusive lock, so of two callers bringing a token at the same time the
  // first stores its own and the second gets false.
  if (!is_blank(current)) return false;
  if (!token || is_blank(*token)) return false;
  current = std::move(*token);
  // Written under the exclusive lock: two updates never interleave their writes of the file.
  if (auto s = write_environments_file(state_->path, state_->config); !s)
    return std::move(s).error();
  return true;
}

std::optional<std::filesystem::path> LumidexConfigStore::path() const {
  std::shared_lock lock(mu_);
  if (!state_) return std::nullopt;
  return state_->path;
}

void LumidexConfigStore::unload() {
  std::unique_lock lock(mu_);
  state_.reset();
}

Result<std::string> active_web_base_url(const LumidexConfigStore& store) {
  auto env = store.active_environment();
  if (!env) return std::move(env).error();
  return std::move(env->web_base_url);
}

Result<std::string> active_api_base_url(const LumidexConfigStore& store) {
  auto env = store.active_environment();
  if (!env) return std::move(env).error();
  return std::move(env->api_base_url);
}

std::optional<std::string> embeddable_web_origin(std::string_view web_base_url) {
  // Needs an absolute address: text without a scheme does not parse, and one without an authority
  // part is refused next.
  auto parsed = boost::urls::parse_uri(boost::urls::string_view(web_base_url.data(), web_base_url.size()));
  if (!parsed || !parsed->has_authority()) return std::nullopt;
  const std::string scheme = ascii_lowercase(std::string_view(parsed->scheme().data(), parsed->scheme().size()));
  if (scheme != "http" && scheme != "https") return std::nullopt;
  const auto encoded = parsed->encoded_host();
  std::string host = ascii_lowercase(std::string_view(encoded.data(), encoded.size()));
  while (host.ends_with('.')) host.pop_back();
  // Compared after trailing dots are dropped, so "app.example." is refused as well, while
  // "myexample" passes because the suffix includes its dot.
  if (host.empty() || host == "example" || host.ends_with(".example")) return std::nullopt;
  std::string origin = scheme + "://" + host;
  if (parsed->has_port()) {
    const auto port = parsed->port_number();
    // The parser reports 0 for an empty port and for one too large, such as 70000, so both are
    // refused along with a literal 0.
    if (port == 0) return std::nullopt;
    if (!((scheme == "http" && port == 80) || (scheme == "https" && port == 443)))
      origin += ":" + std::to_string(port);
  }
  return origin;
}

}  // namespace corvane::lumidex
