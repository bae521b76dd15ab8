/*
 * Keeps one JSON file per recorded agent group in a folder and sweeps that folder for groups whose
 * owner has gone. Writing and removing derive the same file name from the group's identity, so
 * they share nothing but the folder. The sweep collects the paths first, then takes each record
 * through parsing, the owner check, the group probe and termination, with the unlink last. A
 * failure on one record is added to the result's errors and the sweep moves on.
 */
#include "agent_transport/group_records.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/os_error.h"
#include "platform/small_file.h"
#include "platform/unique_fd.h"

namespace corvane::agent_transport {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::string_view kPrefix = "agent-group-";
constexpr std::string_view kSuffix = ".json";
constexpr std::size_t kMaxRecordBytes = 4096;

// Group 4321 whose leader started at 1700000000000000 gives
// "agent-group-4321-1700000000000000.json". The start time keeps a later group that reuses the
// pgid from overwriting the older record.
std::string record_name(const platform::UnixProcessGroup& group) {
  return fmt::format("{}{}-{}{}", kPrefix, group.pgid, group.leader_started_micros, kSuffix);
}

Result<AgentGroupRecord> parse_record(const std::string& text) {
  // With exceptions off, malformed text gives a discarded value, which is not an object, so the
  // next test rejects it too.
  const json j = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!j.is_object() || !j.contains("group") || !j.contains("owner"))
    return fail_plain("not an agent group record");
  auto group = platform::parse_unix_process_group(j["group"]);
  if (!group) return std::move(group).error();
  const json& owner = j["owner"];
  // The types are checked before the get calls below, which throw on a mismatch. A negative start
  // time fails the unsigned test.
  if (!owner.is_object() || !owner.contains("pid") || !owner["pid"].is_number_integer() ||
      !owner.contains("startedMicros") || !owner["startedMicros"].is_number_unsigned())
    return fail_plain("the record's owner is missing or mistyped");
  AgentGroupRecord r;
  r.group = std::move(*group);
  r.owner_pid = owner["pid"].get<int>();
  r.owner_started_micros = owner["startedMicros"].get<std::uint64_t>();
  return r;
}

// Pid and start time must both match: if pid 500 now belongs to a process that started later, the
// recorded owner counts as gone. So does one whose start time cannot be read.
bool owner_runs(const AgentGroupRecord& r) {
  if (r.owner_pid <= 0) return false;
  auto started = platform::process_start_micros(r.owner_pid);
  return started && *started == r.owner_started_micros;
}

}  // namespace

Result<AgentGroupRecord> own_group_record(const platform::UnixProcessGroup& group) {
  auto started = platform::process_start_micros(::getpid());
  if (!started) return std::move(started).error();
  return AgentGroupRecord{group, static_cast<int>(::getpid()), *started};
}

Status write_group_record(const fs::path& folder, const AgentGroupRecord& record) {
  json owner = {{"pid", record.owner_pid}, {"startedMicros", record.owner_started_micros}};
  const std::string text = json{{"group", record.group}, {"owner", std::move(owner)}}.dump();
  const fs::path path = folder / record_name(record.group);
  // O_TRUNC drops an older, longer record so that none of its tail follows the new JSON.
  // O_NOFOLLOW refuses a symbolic link at this name.
  platform::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return fail_plain(fmt::format("cannot write {}: {}", path.string(), errno_text(errno)));
  std::string_view rest(text);
  // One write may take only part of the text, so each pass drops what was written; an interrupted
  // call is repeated with the rest unchanged.
  while (!rest.empty()) {
    const ssize_t n = ::write(fd.get(), rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail_plain(fmt::format("cannot write {}: {}", path.string(), errno_text(errno)));
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  return ok_status();
}

Status remove_group_record(const fs::path& folder, const platform::UnixProcessGroup& group) {
  const fs::path path = folder / record_name(group);
  if (::unlink(path.c_str()) < 0 && errno != ENOENT)
    return fail_plain(fmt::format("cannot remove {}: {}", path.string(), errno_text(errno)));
  return ok_status();
}

LeftoverSweep end_leftover_agents(const fs::path& folder, std::chrono::milliseconds grace) {
  LeftoverSweep out;
  std::error_code ec;
  std::vector<fs::path> records;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with(kPrefix) && name.ends_with(kSuffix) && !it->is_symlink(ec))
      records.push_back(it->path());
  }
  // A folder that does not exist holds no records and is not reported.
  if (ec && ec != std::errc::no_such_file_or_directory)
    out.errors.push_back(fmt::format("cannot list {}: {}", folder.string(), ec.message()));
  auto remove = [&](const fs::path& path) {
    // A file that is already gone counts as removed, since the aim is only that it no longer
    // exists.
    if (::unlink(path.c_str()) == 0 || errno == ENOENT) {
      ++out.removed;
    } else {
      out.errors.push_back(fmt::format("cannot remove {}: {}", path.string(), errno_text(errno)));
    }
  };
  for (const fs::path& path : records) {
    auto text = platform::read_small_file(path, kMaxRecordBytes);
    if (!text) {
      out.errors.push_back(fmt::format("cannot read {}: {}", path.string(), text.error().message));
      continue;
    }
    auto record = parse_record(*text);
    if (!record) {
      out.errors.push_back(fmt::format("unreadable record {} removed: {}", path.string(), record.error().message));
      remove(path);
      continue;
    }
    if (owner_runs(*record)) continue;
    const auto state = platform::probe_group(record->group);
    // The record stays when the group's state is unknown, so a later sweep can check it again.
    if (state.state == platform::GroupState::Unknown) {
      out.errors.push_back(fmt::format("process group {}: {}", record->group.pgid, state.reason));
      continue;
    }
    if (state.state == platform::GroupState::Alive) {
      // The grace is passed twice, so with 5000 ms one stubborn group can hold the sweep for about
      // 10 seconds, and groups are ended one after another.
      auto ended = platform::terminate_group(record->group, grace, std::chrono::milliseconds(10), grace);
      if (!ended || !ended->verified_gone) {
        out.errors.push_back(fmt::format("process group {} could not be ended: {}", record->group.pgid,
                                         ended ? "members survived" : ended.error().message));
        continue;
      }
      ++out.ended;
    }
    // Reached only once the group is found not alive or verified gone; removing the record earlier
    // would lose track of survivors if the sweep were cut short.
    remove(path);
  }
  return out;
}

}  // namespace corvane::agent_transport
