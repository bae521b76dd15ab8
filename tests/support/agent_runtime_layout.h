// A resource folder laid out as the production agent-program rule expects, with the ACP test
// agent (tests/peers/) as the adapter, and an agent-runtime folder where provisioning would have
// left Node: the machine's Node, with its completion mark. Offline; no download.
#pragma once

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "core/source_dir.h"
#include "services/sidecar/package_spec.h"
#include "services/sidecar/sidecar_service.h"

namespace corvane::test {

// A well-formed integrity value; the completion mark names it.
inline const std::string kLayoutIntegrity =
    "sha512-vZYPlB3Ivt4JXaj4/JyQy3FOgL8BrEwEoNMhjDA5NgzfkuuoYq3alI41jqdAMjOXbTp1Uc4mLtkU4YJFeVkKIw==";

inline std::string machine_node() {
  for (const char* dir : {"/usr/bin", "/usr/local/bin", "/bin"}) {
    std::filesystem::path p = std::filesystem::path(dir) / "node";
    if (std::filesystem::exists(p)) return p.string();
  }
  return "";
}

inline std::string node_version(const std::string& node) {
  std::string cmd = node + " --version";
  FILE* f = ::popen(cmd.c_str(), "r");
  if (!f) return "";
  char buf[64] = {};
  std::string out = std::fgets(buf, sizeof buf, f) ? buf : "";
  ::pclose(f);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  if (!out.empty() && out[0] == 'v') out.erase(0, 1);
  return out;
}

// Writes `res`/sidecar-manifest.json for the machine's Node, then links that Node where the
// sidecar service looks for it (under `home`) with its completion mark. The service, or null
// when something failed.
inline std::unique_ptr<sidecar::SidecarService> install_machine_node(const std::filesystem::path& res,
                                                                     const std::filesystem::path& home,
                                                                     const std::string& node) {
  const std::string version = node_version(node);
  nlohmann::json manifest = {
      {"version", "test"},
      {"npm_registry", "https://registry.npmjs.org"},
      {"packages",
       {{"node",
         {{"version", version},
          {"npm_version", version},
          {"archive_layout", "npm_package"},
          {"checksums", {{std::string(*sidecar::current_platform_key()), kLayoutIntegrity}}}}}}}};
  std::filesystem::create_directories(res);
  std::ofstream(res / "sidecar-manifest.json") << manifest.dump();
  sidecar::SidecarServiceOptions o;
  o.home_dir = home;
  o.progress_line = [](std::string_view) {};
  auto sc = sidecar::SidecarService::create(res, o);
  if (!sc) return nullptr;
  auto bin = (*sc)->binary_path("node");
  if (!bin) return nullptr;
  std::filesystem::create_directories(bin->parent_path());
  std::filesystem::create_symlink(node, *bin);
  const auto& spec = (*sc)->manifest().packages.at("node");
  std::ofstream((*sc)->version_dir("node", spec) / ".corvane-complete") << kLayoutIntegrity << "\n";
  return std::move(*sc);
}

// `res`/bin/claude-agent-acp: a package folder whose entry script (dist/index.js) runs the ACP
// test agent with `scenario` (written next to `record`, where the agent records every line it
// receives).
inline void install_test_agent(const std::filesystem::path& res, const nlohmann::json& scenario,
                               const std::filesystem::path& record) {
  const std::filesystem::path file = record.parent_path() / "scenario.json";
  std::ofstream(file) << scenario.dump();
  const std::filesystem::path agent = std::filesystem::path(corvane::source_dir()) / "tests/peers/acp-test-agent.mjs";
  const std::filesystem::path dist = res / "bin" / "claude-agent-acp" / "dist";
  std::filesystem::create_directories(dist);
  std::ofstream(dist / "index.js")
      << "process.argv.push('--scenario', " << nlohmann::json(file.string()).dump() << ", '--record', "
      << nlohmann::json(record.string()).dump() << ");\nimport("
      << nlohmann::json("file://" + agent.string()).dump() << ");\n";
}

}  // namespace corvane::test
