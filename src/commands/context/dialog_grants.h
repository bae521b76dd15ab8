// Paths the user chose in a save dialog. A command that writes to a path the window names
// (session export) may write outside the Downloads folder only to a path granted here: the
// page alone cannot pick an arbitrary file to overwrite. A grant is used once.
//
// Thread-safe.
#pragma once

#include <filesystem>
#include <mutex>
#include <set>

namespace corvane::commands {

class DialogGrants {
 public:
  void grant(const std::filesystem::path& path);
  // True (and the grant is used up) when `path` was chosen in a save dialog.
  bool consume(const std::filesystem::path& path);

 private:
  std::mutex mu_;
  std::set<std::filesystem::path> granted_;
};

}  // namespace corvane::commands
