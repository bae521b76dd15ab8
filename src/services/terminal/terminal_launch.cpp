/*
 * Works out what a terminal's shell is started with, falling back step by step whenever the
 * environment or the request gives nothing usable. The shell path decides the arguments by its
 * file name alone, and the variables are gathered afresh from the process environment on each
 * call. No function here reports an error: each ends in a fixed default or an empty optional.
 */
#include "services/terminal/terminal_launch.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "core/text.h"

namespace corvane::services::terminal {
namespace {

std::optional<std::string> unicode_env_var(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  std::string value(v);
  if (!is_valid_utf8(value)) return std::nullopt;
  return value;
}

bool is_directory(const std::string& path) {
  std::error_code ec;
  // The error_code overload does not throw, so a path that cannot be examined simply counts as no
  // directory.
  return std::filesystem::is_directory(path, ec);
}

}  // namespace

std::string default_terminal_shell() {
  // A SHELL that is not valid UTF-8 counts as unset and falls through to COMSPEC.
  if (auto shell = unicode_env_var("SHELL")) return *shell;
  if (auto comspec = unicode_env_var("COMSPEC")) return *comspec;
  return "/bin/sh";
}

std::string terminal_working_dir(const std::optional<std::string>& requested) {
  if (requested && is_directory(*requested)) return *requested;
  // HOME is not checked for existence, and invalid UTF-8 in it is converted rather than refused.
  if (const char* home = std::getenv("HOME"); home && *home) return from_utf8_lossy(home);
  return "/";
}

ShellLaunch terminal_shell_args(std::string_view shell) {
  ShellLaunch launch;
  launch.program = std::string(shell);
  // The file name as written, letter case included: CMD.EXE is not cmd.exe.
  const std::string name = std::filesystem::path(std::string(shell)).filename().string();
  if (name == "cmd" || name == "cmd.exe") {
    launch.args = {"/D", "/S", "/K", "chcp 65001"};
  } else if (name == "pwsh" || name == "pwsh.exe" || name == "powershell" ||
             name == "powershell.exe") {
    launch.args = {"-NoLogo", "-NoProfile", "-NoExit"};
  } else {
    launch.args = {"-l", "-i"};  // sh, bash, zsh and every other shell
  }
  launch.env = terminal_environment();
  return launch;
}

std::vector<std::pair<std::string, std::string>> terminal_environment() {
  std::vector<std::pair<std::string, std::string>> env = {
      {"TERM", "xterm-256color"}, {"COLORTERM", "truecolor"}, {"TERM_PROGRAM", "corvane"}};
  bool has_lang = false, has_ctype = false;
  for (const char* name : {"LANG", "LC_ALL", "LC_CTYPE"}) {
    auto value = nonblank_env_var(name);
    if (!value) continue;
    env.emplace_back(name, *value);
    // LC_ALL sets no flag, so even when it is present the defaults for LANG and LC_CTYPE are still
    // added.
    if (std::string_view(name) == "LANG") has_lang = true;
    if (std::string_view(name) == "LC_CTYPE") has_ctype = true;
  }
  // Added only if the loop passed no such name, which keeps names unique: with just
  // LANG=de_DE.UTF-8 set, that value stays and LC_CTYPE becomes C.UTF-8.
  if (!has_lang) env.emplace_back("LANG", "C.UTF-8");
  if (!has_ctype) env.emplace_back("LC_CTYPE", "C.UTF-8");
  return env;
}

std::optional<std::string> nonblank_env_var(const char* name) {
  auto value = unicode_env_var(name);
  if (!value) return std::nullopt;
  std::string_view trimmed = trim(*value);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace corvane::services::terminal
