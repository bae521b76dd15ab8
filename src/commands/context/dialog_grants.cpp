#include "commands/context/dialog_grants.h"

namespace corvane::commands {
namespace {

// The dialog answers absolute paths; a request naming the same file with "." or ".." parts
// still matches, but nothing is resolved on disk here (the writer refuses links itself).
std::filesystem::path key_of(const std::filesystem::path& p) { return p.lexically_normal(); }

constexpr std::size_t kMaxGrants = 64;  // a page cannot grow this without the user choosing

}  // namespace

void DialogGrants::grant(const std::filesystem::path& path) {
  if (!path.is_absolute()) return;
  std::lock_guard lock(mu_);
  if (granted_.size() >= kMaxGrants) granted_.erase(granted_.begin());
  granted_.insert(key_of(path));
}

bool DialogGrants::consume(const std::filesystem::path& path) {
  std::lock_guard lock(mu_);
  return granted_.erase(key_of(path)) > 0;
}

}  // namespace corvane::commands
