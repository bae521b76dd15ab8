// Runs an installed runtime executable with `--version` and collects what it prints.
//
// The child runs in its own process group with a small environment (PATH, HOME, TMPDIR and
// the locale), standard input and error on /dev/null. A program that does not finish within
// `timeout` has its group ended and counts as giving no answer, so a hung binary can never
// stall start-up. Blocks for up to `timeout` (plus the group's termination): call it from the
// blocking pool or the set-up thread, never from an io_context thread. Thread-safe.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::sidecar {

inline constexpr std::chrono::milliseconds kVersionProbeTimeout{10'000};

// Standard output, untrimmed, when the program started, exited with code 0 in time and
// printed valid UTF-8 (at most 64 KiB); nothing otherwise.
std::optional<std::string> probe_version_output(const std::filesystem::path& executable,
                                                std::chrono::milliseconds timeout);

// The version a Node executable reports for `--version` ("v22.12.0" gives "22.12.0"): nothing
// when the probe gives nothing or the trimmed output does not begin with "v".
std::optional<std::string> probe_node_version(const std::filesystem::path& executable,
                                              std::chrono::milliseconds timeout);

// True when the probed version equals the required one exactly (text) and is a supported Node:
// three decimal parts that fit 64 bits, and ^20.19.0, ^22.12.0 or >= 23 (21 never).
bool node_version_compatible(std::string_view probed, std::string_view required);

}  // namespace corvane::sidecar
