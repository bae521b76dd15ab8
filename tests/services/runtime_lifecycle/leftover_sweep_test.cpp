// What a killed run leaves on disk and the next start's sweeps: each kind of leftover goes when
// nobody holds it, and stays while another live process (flock(1) here) still holds its lock.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "services/extensions/source_leases.h"
#include "services/packages/repository_archive.h"
#include "services/updater/update_engine.h"
#include "support/flock_holder.h"
#include "support/test_util.h"

namespace corvane::services {
namespace {

namespace fs = std::filesystem;

// Each row makes one leftover, sweeps while a lock is held and sweeps again once it is free. All
// rows share one tree, so anything a row leaves behind would upset the counts of later rows.
TEST(LeftoverSweep, EachKindGoesUnlessALiveProcessHoldsIt) {
  corvane::test::TempDir dir;
  const fs::path install = dir.path() / "install";
  const fs::path temp = dir.path() / "runtime";
  const fs::path leases = dir.path() / "claude" / ".runtime-links" / ".leases";
  fs::create_directories(install / "versions" / "1.0.0");
  fs::create_directories(temp);
  fs::create_directories(leases);
  // What the sweeps must never take: the installed version, the link to it, other files.
  fs::create_directory_symlink("versions/1.0.0", install / "current");
  corvane::test::write_file(temp / "agent-group-1.json", "{}");
  // Shares the repo-archive- prefix with the download in the table but is no .zip, so a sweep that
  // matched on the prefix alone would take it and fail the last check.
  corvane::test::write_file(temp / "repo-archive-notes.txt", "x");

  // Kept as named objects because the table stores references to them, so they must outlive
  // `cases`.
  const std::function<std::size_t()> sweep_install = [&] { return updater::sweep_install_leftovers(install); };
  const std::function<std::size_t()> sweep_archives = [&] { return packages::sweep_repository_archives(temp); };
  const std::function<std::size_t()> sweep_leases = [&] { return extensions::sweep_stale_leases(leases); };
  const struct {
    const char* name;
    fs::path leftover;
    std::function<void(const fs::path&)> make;
    fs::path lock;  // what the live process holds
    // A shared lock is enough to keep a source lease, while the other rows hold theirs
    // exclusively.
    const char* mode;
    const std::function<std::size_t()>& sweep;
  } cases[] = {
      {"install staging folder", install / "versions" / ".2.0.0.staging-1f2e",
       [](const fs::path& p) {
         fs::create_directories(p);
         corvane::test::write_file(p / "corvane", "bin");
       },
       install / "versions" / ".install.lock", "--exclusive", sweep_install},
      {"new link never swapped in", install / ".current-77aa",
       [](const fs::path& p) { fs::create_directory_symlink("versions/1.0.0", p); },
       install / "versions" / ".install.lock", "--exclusive", sweep_install},
      {"update download", install / ".staging" / "corvane-2.0.0-5d1c.tar.gz",
       [](const fs::path& p) {
         fs::create_directories(p.parent_path());
         corvane::test::write_file(p, "partial");
       },
       install / ".staging" / "corvane-2.0.0-5d1c.tar.gz", "--exclusive", sweep_install},
      {"repository download", temp / "repo-archive-0b7c.zip",
       [](const fs::path& p) { corvane::test::write_file(p, "PK"); }, temp / "repo-archive-0b7c.zip", "--exclusive",
       sweep_archives},
      {"source lease", leases / (std::string(64, 'a') + ".lock"), [](const fs::path& p) { corvane::test::write_file(p, ""); },
       leases / (std::string(64, 'a') + ".lock"), "--shared", sweep_leases},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The leftover is made before the lock is taken, because in the last three rows the locked
    // file is the leftover itself.
    c.make(c.leftover);
    {
      // The holder lives only in this inner block, so the lock is let go before the second sweep.
      corvane::test::FlockHolder live(c.lock, c.mode);
      EXPECT_EQ(c.sweep(), 0u);
      // symlink_status looks at the entry itself; plain exists would follow .current-77aa to
      // versions/1.0.0 and say nothing about the link.
      EXPECT_TRUE(fs::exists(fs::symlink_status(c.leftover))) << "kept while a live run holds it";
    }
    EXPECT_EQ(c.sweep(), 1u);
    EXPECT_FALSE(fs::exists(fs::symlink_status(c.leftover)));
  }
  EXPECT_TRUE(fs::is_directory(install / "versions" / "1.0.0"));
  // Compares the stored link text, so a link rewritten as an absolute path would fail too.
  EXPECT_EQ(fs::read_symlink(install / "current"), "versions/1.0.0");
  EXPECT_TRUE(fs::exists(temp / "agent-group-1.json"));
  EXPECT_TRUE(fs::exists(temp / "repo-archive-notes.txt"));
}

}  // namespace
}  // namespace corvane::services
