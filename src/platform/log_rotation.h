// Size-capped logs in the private folder (platform/temp_files.h) that are rotated, never
// emptied: when an append would take the live file past the cap, the older copies move one
// step ("NAME.3" -> "NAME.old", ".2" -> ".3", ".1" -> ".2") and the live file becomes
// "NAME.1"; the text then starts a new live file. The copy that was ".old" is the only thing
// ever discarded, so at most five files of about the cap each exist per log.
//
// Every append opens the live file by name, so a writer never keeps writing into a file that
// was renamed away. One process-wide mutex covers the size check, the renames and the write:
// appends from any thread (the agents' standard-error captures, the diagnostic record writer)
// to the same log never interleave inside a text and none lands in a copy that is being moved.
// Another process that appends to the same folder is not covered by the mutex; its texts are
// still never lost, only the size check may then be late by its texts.
//
// A text longer than the cap is written whole into a fresh live file. When a rename fails (a
// folder planted at a copy's name), the text is still appended to the live file and the
// rotation is tried again at the next append: nothing is lost, the live file grows meanwhile.
//
// Blocking (file system calls): call from the blocking pool or a thread of its own.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "core/error.h"

namespace corvane::platform {

inline constexpr std::uint64_t kRotatedLogMaxBytes = 16ull << 20;
// The copies' suffixes, newest first.
inline constexpr std::array<std::string_view, 4> kRotatedLogSuffixes = {".1", ".2", ".3", ".old"};

// Appends `text` to the log `name` (a plain name in the private folder), rotating first when
// the live file is not empty and would pass the cap. An error only when the text could not be
// written.
Status append_rotated_log(std::string_view name, std::string_view text);

// The cap of every rotated log in this process (kRotatedLogMaxBytes unless changed). Tests set
// a small one; the previous value is returned.
std::uint64_t rotated_log_max_bytes();
std::uint64_t set_rotated_log_max_bytes(std::uint64_t bytes);

}  // namespace corvane::platform
