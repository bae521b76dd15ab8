// A thread that swaps two entries of a folder (renameat2 RENAME_EXCHANGE) as fast as it can
// until it is stopped: the concurrent writer that the tests of the project reader race against.
#pragma once

#include <fcntl.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <thread>

namespace corvane::services::project_files::test {

class EntrySwapper {
 public:
  EntrySwapper(std::filesystem::path a, std::filesystem::path b)
      : a_(std::move(a)), b_(std::move(b)), thread_([this] {
          while (!stop_.load())
            if (::renameat2(AT_FDCWD, a_.c_str(), AT_FDCWD, b_.c_str(), RENAME_EXCHANGE) == 0)
              swaps_.fetch_add(1);
        }) {}
  ~EntrySwapper() { stop(); }
  EntrySwapper(const EntrySwapper&) = delete;
  EntrySwapper& operator=(const EntrySwapper&) = delete;

  // Ends the swapping; the number of swaps made.
  long stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return swaps_.load();
  }

 private:
  std::filesystem::path a_, b_;
  std::atomic<bool> stop_{false};
  std::atomic<long> swaps_{0};
  std::thread thread_;
};

}  // namespace corvane::services::project_files::test
