// How a terminal's shell is chosen and started: the program, its start arguments, its working
// directory and the variables set for it on top of the application's own environment.
//
// Pure apart from reading the environment and the file system; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane::services::terminal {

struct ShellLaunch {
  std::string program;
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;  // each name at most once
};

// SHELL when set (even empty), else COMSPEC, else /bin/sh.
std::string default_terminal_shell();

// The requested folder when it is an existing directory, else the home folder, else "/".
std::string terminal_working_dir(const std::optional<std::string>& requested);

// The start arguments chosen by the shell's file name (see the table in the .cpp), with the
// shell itself as the program and terminal_environment() as the variables.
ShellLaunch terminal_shell_args(std::string_view shell);

// TERM, COLORTERM, TERM_PROGRAM, then LANG, LC_ALL, LC_CTYPE when they hold something (trimmed),
// with LANG and LC_CTYPE falling back to C.UTF-8. LC_ALL never gets a default.
std::vector<std::pair<std::string, std::string>> terminal_environment();

// The variable's value without surrounding white space; nothing when it is unset, not valid
// UTF-8 or blank.
std::optional<std::string> nonblank_env_var(const char* name);

}  // namespace corvane::services::terminal
