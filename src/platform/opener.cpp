#include "platform/opener.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <system_error>
#include <thread>
#include <vector>

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "platform/process_group.h"

namespace corvane::platform {
namespace fs = std::filesystem;
namespace {

// Far above any real link, far below the kernel's limit for one argument.
constexpr size_t kMaxUrlLength = 32 * 1024;

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// What a desktop opener needs to find the session, the browser and the user's choices.
const std::vector<std::string>& desktop_environment() {
  static const std::vector<std::string> names = {
      "PATH", "HOME", "USER", "LOGNAME", "SHELL", "LANG", "LANGUAGE", "LC_*", "DISPLAY",
      "WAYLAND_DISPLAY", "XAUTHORITY", "DBUS_SESSION_BUS_ADDRESS", "XDG_*", "DESKTOP_SESSION",
      "BROWSER", "KDE_FULL_SESSION", "KDE_SESSION_VERSION", "GNOME_DESKTOP_SESSION_ID",
      "MATE_DESKTOP_SESSION_ID", "GTK_*", "QT_*"};
  return names;
}

Status launch_detached(const fs::path& opener, std::string target) {
  SpawnOptions o;
  o.program = opener;
  o.args = {std::move(target)};
  o.env_allow = desktop_environment();
  o.stdin_mode = StdioMode::Null;
  o.stdout_mode = StdioMode::Null;
  o.stderr_mode = StdioMode::Null;
  o.die_with_parent = false;
  auto child = spawn_in_new_group(o);
  if (!child) return std::move(child).error();
  pid_t pid = child->pid;
  try {
    std::thread([pid] { (void)wait_exit(pid); }).detach();
  } catch (const std::system_error&) {
    // No thread for the reaper: the opener normally ends at once, so wait here instead.
    (void)wait_exit(pid);
  }
  return ok_status();
}

}  // namespace

bool url_allowed(std::string_view url) {
  if (url.empty() || url.size() > kMaxUrlLength) return false;
  try {
    auto parsed = boost::urls::parse_uri(boost::urls::string_view(url.data(), url.size()));
    if (!parsed) return false;
    const auto& u = *parsed;
    std::string_view scheme(u.scheme().data(), u.scheme().size());
    if (iequals(scheme, "http") || iequals(scheme, "https"))
      return u.has_authority() && !u.encoded_host().empty();
    if (iequals(scheme, "mailto")) return !u.encoded_path().empty();
    return false;
  } catch (const std::exception&) {
    return false;
  }
}

Status open_url(std::string_view url, const fs::path& opener) {
  if (!url_allowed(url))
    return fail_plain("refusing to open the link: only http, https and mailto links are opened");
  return launch_detached(opener, std::string(url));
}

Status open_path(const fs::path& path, const fs::path& opener) {
  if (path.empty()) return fail_plain("cannot open an empty path");
  std::error_code ec;
  fs::path target = fs::absolute(path, ec).lexically_normal();
  if (ec) return fail_plain(fmt::format("cannot open {}: {}", path.string(), ec.message()));
  struct stat st {};
  if (::stat(target.c_str(), &st) != 0)
    return fail_plain(fmt::format("cannot open {}: {}", target.string(), std::generic_category().message(errno)));
  if (S_ISREG(st.st_mode)) {
    if (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH))
      return fail_plain(fmt::format("refusing to open {}: it is an executable file", target.string()));
    if (iequals(target.extension().string(), ".desktop"))
      return fail_plain(fmt::format("refusing to open {}: it is a desktop launcher", target.string()));
  } else if (!S_ISDIR(st.st_mode)) {
    return fail_plain(fmt::format("refusing to open {}: not a file or folder", target.string()));
  }
  return launch_detached(opener, target.string());
}

}  // namespace corvane::platform
