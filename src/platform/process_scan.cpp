// Reading /proc: the stat line of one process, every process at once, the boot id.
#include "platform/process_scan.h"

#include <dirent.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "core/os_error.h"
#include "platform/small_file.h"

namespace corvane::platform {
namespace {

// A process that ended between the listing and the read leaves ENOENT (or ESRCH once its
// files are being torn down); any other failure means we could not look.
bool is_gone_error(int err) { return err == ENOENT || err == ESRCH; }
// Where /proc hides other users' processes (hidepid=1) their files refuse us. Such a process
// cannot have been started by us, nor could we signal it.
bool is_foreign_error(int err) { return err == EACCES || err == EPERM; }

std::filesystem::path stat_path(const ProcFiles& files, long pid) {
  return files.root / std::to_string(pid) / "stat";
}

}  // namespace

// The command name may hold blanks and parentheses, so fields are counted from the last ')':
// "pid (comm) state ppid pgrp session ... starttime ...".
Result<std::optional<ProcStat>> read_proc_stat(const ProcFiles& files, long pid,
                                               bool skip_foreign) {
  const auto path = stat_path(files, pid);
  int err = 0;
  auto text = read_small_file(path, 64 * 1024, &err);
  if (!text) {
    if (is_gone_error(err) || (skip_foreign && is_foreign_error(err))) return std::optional<ProcStat>();
    return fail_plain(fmt::format("cannot read {}: {}", path.string(), text.error().message));
  }
  // Nothing to read: the process was being torn down.
  if (text->empty()) return std::optional<ProcStat>();
  auto bad = [&] { return fail_plain(fmt::format("cannot read {}: unexpected contents", path.string())); };
  auto close = text->rfind(')');
  if (close == std::string::npos) return bad();
  std::vector<std::string_view> fields;  // fields[0] is field 3 (state)
  std::string_view rest(*text);
  rest.remove_prefix(close + 1);
  while (!rest.empty() && fields.size() < 20) {
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\n')) rest.remove_prefix(1);
    auto end = rest.find_first_of(" \n");
    if (rest.empty()) break;
    fields.push_back(rest.substr(0, end));
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
  }
  if (fields.size() < 20 || fields[0].empty()) return bad();
  ProcStat st;
  st.pid = static_cast<pid_t>(pid);
  st.state = fields[0].front();
  try {
    st.ppid = static_cast<pid_t>(std::stol(std::string(fields[1])));
    st.pgrp = static_cast<pid_t>(std::stol(std::string(fields[2])));
    st.session = static_cast<pid_t>(std::stol(std::string(fields[3])));
    st.start_ticks = std::stoull(std::string(fields[19]));
  } catch (const std::exception&) {
    return bad();
  }
  return std::optional<ProcStat>(st);
}

Result<std::vector<ProcStat>> scan_processes(const ProcFiles& files) {
  DIR* dir = ::opendir(files.root.c_str());
  if (!dir) return fail_plain(fmt::format("cannot read {}: {}", files.root.string(), errno_text(errno)));
  std::vector<ProcStat> out;
  for (;;) {
    errno = 0;
    dirent* e = ::readdir(dir);
    if (!e) {
      const int err = errno;
      ::closedir(dir);
      if (err != 0) return fail_plain(fmt::format("cannot read {}: {}", files.root.string(), errno_text(err)));
      return out;
    }
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    auto st = read_proc_stat(files, pid, /*skip_foreign=*/true);
    if (!st) {
      ::closedir(dir);
      return std::move(st).error();
    }
    if (*st) out.push_back(**st);
  }
}

Result<std::vector<ProcStat>> scan_own_children(const ProcFiles& files) {
  // Each thread keeps its own list, and an orphan comes to whichever thread of ours is alive:
  // every thread's list is read. A few small files instead of one per process on the machine.
  const std::filesystem::path tasks = files.root / std::to_string(::getpid()) / "task";
  const std::filesystem::path own = tasks / std::to_string(::gettid()) / "children";
  int err = 0;
  if (!read_small_file(own, 1 << 20, &err) && err == ENOENT) return scan_processes(files);
  DIR* dir = ::opendir(tasks.c_str());
  if (!dir) return fail_plain(fmt::format("cannot read {}: {}", tasks.string(), errno_text(errno)));
  std::vector<long> pids;
  for (;;) {
    errno = 0;
    dirent* e = ::readdir(dir);
    if (!e) {
      err = errno;
      break;
    }
    if (e->d_name[0] == '.') continue;
    // A thread that ended meanwhile has handed its children to another one, whose list has them.
    auto list = read_small_file(tasks / e->d_name / "children", 1 << 20);
    if (!list) continue;
    const char* at = list->c_str();
    for (char* end = nullptr;; at = end) {
      const long pid = std::strtol(at, &end, 10);
      if (end == at) break;
      if (pid > 0) pids.push_back(pid);
    }
  }
  ::closedir(dir);
  if (err != 0) return fail_plain(fmt::format("cannot read {}: {}", tasks.string(), errno_text(err)));
  std::vector<ProcStat> out;
  for (long pid : pids) {
    auto st = read_proc_stat(files, pid, /*skip_foreign=*/true);
    if (!st) return std::move(st).error();
    if (*st) out.push_back(**st);
  }
  return out;
}

bool is_live_state(char state) { return state != 'Z' && state != 'X' && state != 'x'; }

uint64_t ticks_to_micros(uint64_t ticks) {
  static const long ticks_per_second = [] {
    long t = ::sysconf(_SC_CLK_TCK);
    return t > 0 ? t : 100;
  }();
  // Split to keep the multiplication far from overflow.
  const uint64_t tps = static_cast<uint64_t>(ticks_per_second);
  return ticks / tps * 1'000'000 + ticks % tps * 1'000'000 / tps;
}

Result<std::string> current_boot_id(const ProcFiles& files) {
  auto read = read_small_file(files.boot_id, 4096);
  if (!read) return fail_plain(fmt::format("cannot read the boot id: {}", read.error().message));
  std::string text = std::move(*read);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  size_t lead = 0;
  while (lead < text.size() && std::isspace(static_cast<unsigned char>(text[lead]))) ++lead;
  text.erase(0, lead);
  if (text.empty()) return fail_plain("cannot read the boot id: empty");
  return text;
}

Result<uint64_t> process_start_micros(pid_t pid) {
  if (pid <= 0) return fail_plain(fmt::format("no process {}", pid));
  auto st = read_proc_stat(ProcFiles{}, pid);
  if (!st) return std::move(st).error();
  if (!*st) return fail_plain(fmt::format("no process {}", pid));
  return ticks_to_micros((*st)->start_ticks);
}

}  // namespace corvane::platform
