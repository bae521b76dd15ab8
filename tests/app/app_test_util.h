// Helpers of the shell tests: environment variables set for one test (the shared ScopedEnv),
// waiting for a file.
#pragma once

#include <chrono>
#include <filesystem>
#include <thread>

#include "support/test_util.h"

namespace corvane::app::test {

using corvane::test::ScopedEnv;

// True once `path` exists and is not empty, polling up to `wait`.
inline bool wait_for_file(const std::filesystem::path& path,
                          std::chrono::milliseconds wait = std::chrono::seconds(3)) {
  const auto until = std::chrono::steady_clock::now() + wait;
  std::error_code ec;
  while (std::chrono::steady_clock::now() < until) {
    if (std::filesystem::file_size(path, ec) > 0 && !ec) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

}  // namespace corvane::app::test
