/*
 * Joins a live log and its older copies into one text by walking the suffixes in a fixed order
 * while a shared byte budget shrinks. A file that opens is measured and read through the same
 * descriptor, then described by a source line that precedes its kept bytes. Three flags gathered
 * on the way decide the overall status once the loop is done.
 */
#include "services/diagnostics_export/log_collection.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <nlohmann/json.hpp>

#include "core/json_write.h"
#include "core/text.h"
#include "platform/temp_files.h"
#include "platform/unique_fd.h"
#include "services/diagnostics/diagnostic_records.h"

namespace corvane::services {

namespace {

using nlohmann::json;

// This is also the order in which the budget is spent: the live file takes its share first and
// ".old" gets what is left.
constexpr std::array<std::string_view, 5> kSuffixes = {"", ".1", ".2", ".3", ".old"};

void append_source_line(std::string& text, json fields) {
  text += dump_compact(json{{"event", "diagnostic_log_source"}, {"fields", std::move(fields)}});
  text += '\n';
}

// Null for a time before 1970, otherwise whole milliseconds: 12 s and 345678901 ns give 12345.
json modified_at_ms(const struct stat& st) {
  if (st.st_mtim.tv_sec < 0) return nullptr;
  return static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000u +
         static_cast<std::uint64_t>(st.st_mtim.tv_nsec / 1000000);
}

}  // namespace

std::string_view log_collection_status_name(LogCollectionStatus status) {
  switch (status) {
    case LogCollectionStatus::ok: return "ok";
    case LogCollectionStatus::not_found: return "not_found";
    case LogCollectionStatus::truncated: return "truncated";
    case LogCollectionStatus::error: return "error";
  }
  return "error";
}

CollectedLog read_log_with_rotations(const std::filesystem::path& log_path, std::uint64_t budget) {
  CollectedLog out;
  const std::string name = log_path.filename().string();
  // The name is written into the JSON source lines, so one that is not UTF-8 is turned down before
  // any file is opened.
  if (name.empty() || !is_valid_utf8(name)) {
    out.status = LogCollectionStatus::error;
    return out;
  }
  bool exists = false, read_any = false, problem = false;
  for (std::string_view suffix : kSuffixes) {
    const std::string candidate = name + std::string(suffix);
    const std::filesystem::path path = log_path.parent_path() / candidate;
    // O_NONBLOCK: a FIFO under the name opens at once instead of waiting for a writer; it is
    // then refused as not a regular file.
    platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (!fd.valid()) {
      if (errno == ENOENT) {
        if (suffix.empty()) append_source_line(out.text, {{"filename", candidate}, {"status", "not_found"}});
        continue;
      }
      // ELOOP (a link under the name) lands here too: present, never followed.
      exists = problem = true;
      append_source_line(out.text, {{"filename", candidate}, {"status", "error"}});
      continue;
    }
    if (::fstat(fd.get(), &st) != 0) {
      exists = problem = true;
      append_source_line(out.text, {{"filename", candidate}, {"status", "error"}});
      continue;
    }
    exists = true;
    const std::uint64_t size = st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    // Keeps the tail: with 250 bytes and a budget of 100, reading starts at 150. With no budget
    // left it starts at the end, so the file is still announced but adds no bytes.
    const std::uint64_t start = budget < size ? size - budget : 0;
    std::string buffer;
    bool failed = !S_ISREG(st.st_mode);
    if (!failed) {
      // Read to the end of the file (it may have grown since fstat), never past the budget.
      buffer.resize(static_cast<std::size_t>(std::min(size - start, budget)));
      std::size_t got = 0;
      for (;;) {
        // A full buffer does not prove the end of the file, so it grows by up to 64 KiB at a time,
        // capped by the budget, until pread returns 0.
        if (got == buffer.size()) {
          if (buffer.size() >= budget) break;
          buffer.resize(static_cast<std::size_t>(std::min<std::uint64_t>(budget, buffer.size() + 65536)));
        }
        const ssize_t n = ::pread(fd.get(), buffer.data() + got, buffer.size() - got,
                                  static_cast<off_t>(start + got));
        if (n < 0) {
          if (errno == EINTR) continue;
          failed = true;
          break;
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
      }
      // After a read error the bytes already read stay, and are appended under the status "error".
      buffer.resize(got);
    }
    std::string_view status;
    if (failed) {
      status = "error";
      problem = true;
    } else {
      read_any = true;
      // Needs the budget as it was for this file, so it stands before the reduction below. A
      // length other than fstat's means the file grew or shrank meanwhile.
      status = (size > budget || buffer.size() != size) ? "truncated" : "ok";
      if (status == "truncated") problem = true;
    }
    std::size_t discarded = 0;
    // A tail read may begin inside a line, so bytes up to the first line feed are dropped. With
    // start 150, 100 bytes read and the line feed at index 9, 10 are discarded, 90 retained and
    // the range is 160 to 250; the budget is still charged 100.
    if (size > budget && !buffer.empty()) {
      const auto lf = buffer.find('\n');
      discarded = lf == std::string::npos ? buffer.size() : lf + 1;
    }
    budget -= std::min<std::uint64_t>(budget, buffer.size());
    append_source_line(out.text, {{"filename", candidate},
                                  {"status", status},
                                  {"source_bytes", size},
                                  {"retained_bytes", buffer.size() - discarded},
                                  {"start_offset_bytes", start + discarded},
                                  {"end_offset_bytes", start + buffer.size()},
                                  {"discarded_partial_line_bytes", discarded},
                                  {"modified_at_ms", modified_at_ms(st)}});
    out.text.append(buffer, discarded, std::string::npos);
    // Ends a last line that was cut short, so that the next source line starts on a line of its
    // own.
    out.text += '\n';
  }
  // A problem beside at least one readable file counts as truncated: a good live log with a link
  // under ".old" gives truncated, while a lone unreadable file gives error.
  if (!exists) out.status = LogCollectionStatus::not_found;
  else if (!read_any) out.status = LogCollectionStatus::error;
  else if (problem) out.status = LogCollectionStatus::truncated;
  else out.status = LogCollectionStatus::ok;
  return out;
}

CollectedLog read_acp_stderr_log() {
  auto dir = platform::private_temp_dir();
  if (!dir) return CollectedLog{{}, LogCollectionStatus::error};
  return read_log_with_rotations(*dir / std::string(kAgentDiagnosticLog));
}

}  // namespace corvane::services
