#include "platform/opener.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <system_error>
#include <thread>
#include <vector>

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "platform/process_group.h"
#include "platform/unique_fd.h"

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

Status launch_detached(const fs::path& opener, std::string target) {
  SpawnOptions o;
  o.program = opener;
  o.args = {std::move(target)};
  // What a desktop opener needs to find the session, the browser and the user's choices.
  o.env_allow = {EnvNeed::basics, EnvNeed::desktop};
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

// Types whose default application runs or installs what the file holds, by their shared-mime
// names, refused with every type below them (an Android package is a Java archive, a C shell
// script a shell script).
constexpr const char* kProgramFamilies[] = {
    "application/x-pie-executable", "application/x-sharedlib", "application/x-shellscript",
    "application/x-desktop", "application/x-msdownload", "application/x-ms-dos-executable",
    "application/x-ms-ne-executable", "application/vnd.microsoft.portable-executable",
    "application/x-msi", "application/x-bat", "application/x-ms-shortcut",
    "application/x-java-archive", "application/java-archive", "application/x-java-jnlp-file",
    "application/vnd.debian.binary-package", "application/x-rpm", "application/vnd.appimage",
    "application/x-iso9660-appimage", "application/vnd.flatpak", "application/vnd.flatpak.ref",
    "application/vnd.flatpak.repo", "application/vnd.snap",
};
// Refused only themselves: the database puts the scripting languages' sources below the
// executable type (Python, JavaScript and so JSON), and those open in an editor.
constexpr const char* kProgramTypes[] = {"application/x-executable"};

// Enough of the start of a file for the magic rules of the types above.
constexpr std::size_t kSniffBytes = 8192;

std::optional<std::string> program_type_of(const char* type) {
  if (!type) return std::nullopt;
  for (const char* refused : kProgramFamilies)
    if (g_content_type_is_a(type, refused)) return std::string(type);
  for (const char* refused : kProgramTypes)
    if (g_content_type_equals(type, refused)) return std::string(type);
  return std::nullopt;
}

struct GFreeText {
  void operator()(gchar* p) const { g_free(p); }
};
using GText = std::unique_ptr<gchar, GFreeText>;

}  // namespace

std::optional<std::string> program_file_type(const fs::path& file) {
  gboolean uncertain = FALSE;
  // By name and by content, each on its own: a program renamed to look like a document is
  // still a program, and a desktop may trust either.
  const std::string name = file.filename().string();
  GText by_name(g_content_type_guess(name.c_str(), nullptr, 0, &uncertain));
  if (auto t = program_type_of(by_name.get())) return t;
  platform::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) return std::nullopt;
  // One read: a regular file gives what it has; a short one only shortens what is sniffed.
  std::string head(kSniffBytes, '\0');
  ssize_t got;
  do got = ::read(fd.get(), head.data(), head.size());
  while (got < 0 && errno == EINTR);
  if (got <= 0) return std::nullopt;
  GText by_content(g_content_type_guess(nullptr, reinterpret_cast<const guchar*>(head.data()),
                                        static_cast<gsize>(got), &uncertain));
  return program_type_of(by_content.get());
}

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
    if (auto type = program_file_type(target))
      return fail_plain(fmt::format("refusing to open {}: it is a program or an installer ({})",
                                    target.string(), *type));
  } else if (!S_ISDIR(st.st_mode)) {
    return fail_plain(fmt::format("refusing to open {}: not a file or folder", target.string()));
  }
  return launch_detached(opener, target.string());
}

}  // namespace corvane::platform
