// The Lumidex environments file of a test: each environment on a host of its own, with the
// external-client token given (none by default); and the process arguments that choose the
// active environment.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "services/lumidex/config_store.h"

namespace corvane::test {

// Sets the process arguments for a scope ("--dev" or "--test" among them choose that
// environment) and restores a plain production start after it.
class LumidexArguments {
 public:
  explicit LumidexArguments(std::vector<std::string> args) { lumidex::set_process_arguments(std::move(args)); }
  ~LumidexArguments() { lumidex::set_process_arguments(std::vector<std::string>{"corvane"}); }
  LumidexArguments(const LumidexArguments&) = delete;
  LumidexArguments& operator=(const LumidexArguments&) = delete;
};

inline nlohmann::json lumidex_environment_json(const std::string& host, const std::string& token = "") {
  return {{"webBaseUrl", "https://" + host + "/"},
          {"apiBaseUrl", "https://" + host + "/api"},
          {"sso",
           {{"loginBaseUrl", "https://" + host + "/sso"},
            {"exchangeUrl", "https://" + host + "/exchange"},
            {"jwtSecret", "secret"},
            {"systemId", "corvane"},
            {"tokenTtlSecs", 3600},
            {"module", "m"},
            {"mode", "desktop"}}},
          {"mcp", {{"capabilityUrl", "https://" + host + "/mcp"}, {"externalClientToken", token}}}};
}

// dev<tag>.example, test<tag>.example and prod<tag>.example.
inline nlohmann::json lumidex_environments_json(const std::string& tag = "", const std::string& token = "") {
  return {{"dev", lumidex_environment_json("dev" + tag + ".example", token)},
          {"test", lumidex_environment_json("test" + tag + ".example", token)},
          {"production", lumidex_environment_json("prod" + tag + ".example", token)}};
}

// Loads `store` from `environments` alone, written as the override file into `dir` (no shipped
// resources, no build seed); whether it loaded.
inline bool load_lumidex_environments(lumidex::LumidexConfigStore& store, const std::filesystem::path& dir,
                                      const nlohmann::json& environments) {
  const std::filesystem::path file = dir / "lumidex.environments.json";
  std::ofstream(file) << environments.dump();
  lumidex::LumidexConfigSources sources;
  sources.app_data_dir = dir;
  sources.resource_root = dir / "no-resources";
  sources.override_file = file.string();
  sources.build_seed = dir / "no-seed.json";
  return store.load(sources).ok();
}

}  // namespace corvane::test
