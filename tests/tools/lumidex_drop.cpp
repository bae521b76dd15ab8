// The two native halves of a drop into the embedded platform page, for the Chromium checks of
// tests/e2e, which have no desktop window to drop on:
//
//   corvane_lumidex_drop script WEB_BASE_URL HOST_ORIGIN...
//       the drop and download bridge script exactly as the main window builds it; exits 1
//       (printing nothing) when the address gives no script
//   corvane_lumidex_drop read PATH...
//       the file records the window receives for a drop of these paths, as a JSON array; a
//       refusal prints {"error": text} and exits 1
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/drop_bridge.h"
#include "services/project_files/file_read.h"

namespace {

int print(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view mode = argc >= 2 ? argv[1] : "";
  if (mode == "script" && argc >= 3) {
    const std::vector<std::string> hosts(argv + 3, argv + argc);
    const std::string script = corvane::app::build_drop_bridge_script(std::string(argv[2]), hosts);
    return script.empty() ? 1 : print(script);
  }
  if (mode == "read") {
    const std::vector<std::string> paths(argv + 2, argv + argc);
    auto files = corvane::services::project_files::read_dropped_files(paths);
    if (!files) {
      print(nlohmann::json{{"error", files.error().text()}}.dump());
      return 1;
    }
    nlohmann::json out = nlohmann::json::array();
    for (const auto& f : *files) out.push_back(f.to_json());
    return print(out.dump());
  }
  std::fprintf(stderr, "usage: %s script WEB_BASE_URL HOST_ORIGIN... | read PATH...\n", argv[0]);
  return 2;
}
