// The application's commands: the list of features. Each feature registers its own commands
// in its folder (commands/<feature>/commands.h); a new command never edits this file, a new
// feature adds one line.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <fmt/format.h>

#include "commands/context/dispatcher.h"
#include "commands/account/commands.h"
#include "commands/announcements/commands.h"
#include "commands/core_commands.h"
#include "commands/diagnostics/commands.h"
#include "commands/documents/commands.h"
#include "commands/experts/commands.h"
#include "commands/gateway/commands.h"
#include "commands/legacy_import/commands.h"
#include "commands/lumidex/commands.h"
#include "commands/marketplace/commands.h"
#include "commands/tfs/commands.h"
#include "commands/updates/commands.h"

namespace corvane::commands {

// A row is a feature's name, its command function and, optionally, a function for development
// commands. Only account fills the third field; elsewhere it stays null. Row order has no effect
// on the final table, which is sorted by command name.
std::span<const CommandFeature> command_features() {
  static const CommandFeature kFeatures[] = {
      {"core", &core_commands},
      {"account", &account_commands, &account_development_commands},
      {"announcements", &announcements_commands},
      {"diagnostics", &diagnostics_commands},
      {"documents", &documents_commands},
      {"experts", &experts_commands},
      {"gateway", &gateway_commands},
      {"legacy_import", &legacy_import_commands},
      {"lumidex", &lumidex_commands},
      {"marketplace", &marketplace_commands},
      {"tfs", &tfs_commands},
      {"updates", &updates_commands},
  };
  return kFeatures;
}

// Takes the features as a parameter and reports a clash as an error, leaving it to the caller to
// decide how serious that is.
Result<std::vector<CommandEntry>> join_commands(std::span<const CommandFeature> features,
                                                bool development) {
  std::vector<CommandEntry> all;
  for (const CommandFeature& feature : features) {
    auto commands = feature.commands();
    all.insert(all.end(), commands.begin(), commands.end());
    // The null test is needed because a feature may have no development commands.
    if (development && feature.development_commands) {
      auto extra = feature.development_commands();
      all.insert(all.end(), extra.begin(), extra.end());
    }
  }
  // Sorting puts equal names side by side, which the neighbour comparison below relies on: b, a, b
  // becomes a, b, b and the pair is found.
  std::ranges::sort(all, {}, &CommandEntry::name);
  auto twice = std::ranges::adjacent_find(all, {}, &CommandEntry::name);
  if (twice != all.end())
    return Error::plain(fmt::format("command {} is registered twice", twice->name));
  return all;
}

namespace {

// Two handlers under one name leave the window's call to chance: the program does not start.
std::vector<CommandEntry> joined_or_abort(bool development) {
  auto joined = join_commands(command_features(), development);
  if (!joined) {
    std::fprintf(stderr, "corvane: the command table is broken: %s\n", joined.error().text().c_str());
    std::abort();
  }
  return std::move(*joined);
}

}  // namespace

// Built on the first call and kept, so a name clash aborts at that moment.
std::span<const CommandEntry> command_table() {
  static const std::vector<CommandEntry> kTable = joined_or_abort(false);
  return kTable;
}

// A separate, complete table: ordinary commands plus the development ones. A clash involving a
// development command shows up only when this one is built.
std::span<const CommandEntry> development_command_table() {
  static const std::vector<CommandEntry> kTable = joined_or_abort(true);
  return kTable;
}

}  // namespace corvane::commands
