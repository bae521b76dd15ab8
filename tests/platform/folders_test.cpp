#include "platform/folders.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/test_util.h"
#include "core/source_dir.h"

namespace corvane::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::ScopedEnv;
using test::TempDir;

fs::path passwd_home() {
  passwd* pw = ::getpwuid(::getuid());
  return pw && pw->pw_dir ? fs::path(pw->pw_dir) : fs::path();
}

void write_script(const fs::path& path, const std::string& body) {
  test::write_file(path, "#!/bin/sh\n" + body + "\n");
  ::chmod(path.c_str(), 0755);
}

TEST(Folders, HomeComesFromHomeVariableElseUserDatabase) {
  TempDir tmp;
  struct Case {
    std::optional<std::string> home;
    fs::path expected;
  };
  const Case cases[] = {
      {tmp.path().string(), tmp.path()},
      {"relative/home", passwd_home()},
      {"", passwd_home()},
      {std::nullopt, passwd_home()},
  };
  for (const auto& c : cases) {
    ScopedEnv home("HOME", c.home);
    auto got = home_dir();
    ASSERT_TRUE(got.ok()) << c.home.value_or("(unset)");
    EXPECT_EQ(*got, c.expected) << c.home.value_or("(unset)");
  }
}

TEST(Folders, XdgVariablesCountOnlyWhenAbsolute) {
  TempDir tmp;
  ScopedEnv home("HOME", tmp.path().string());
  const fs::path xdg = tmp.path() / "xdg";
  struct Case {
    const char* variable;
    Result<fs::path> (*get)();
    fs::path when_set;
    fs::path fallback;
  };
  const Case cases[] = {
      {"XDG_DATA_HOME", app_data_dir, xdg / "com.corvane.app", tmp.path() / ".local/share/com.corvane.app"},
      {"XDG_CONFIG_HOME", config_dir, xdg, tmp.path() / ".config"},
      {"XDG_CACHE_HOME", cache_dir, xdg, tmp.path() / ".cache"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.variable);
    for (const std::optional<std::string>& value :
         {std::optional<std::string>(xdg.string()), std::optional<std::string>("rel/xdg"),
          std::optional<std::string>(""), std::optional<std::string>()}) {
      ScopedEnv var(c.variable, value);
      auto got = c.get();
      ASSERT_TRUE(got.ok());
      EXPECT_EQ(*got, value == xdg.string() ? c.when_set : c.fallback) << value.value_or("(unset)");
    }
  }
}

TEST(Folders, DownloadsFollowXdgUserDirWithFallbacks) {
  TempDir tmp;
  const fs::path bin = tmp.path() / "bin";
  ASSERT_TRUE(ensure_dir(bin).ok());
  ScopedEnv home("HOME", tmp.path().string());
  ScopedEnv path("PATH", bin.string());
  const fs::path fallback = tmp.path() / "Downloads";
  struct Case {
    const char* what;
    std::optional<std::string> script;  // no script: the helper is not installed
    fs::path expected;
  };
  const Case cases[] = {
      {"configured folder", "echo \"$HOME/Dl\"", tmp.path() / "Dl"},
      {"home itself means unset", "echo \"$HOME/\"", fallback},
      {"relative answer", "echo Dl", fallback},
      {"failing helper", "echo /x; exit 1", fallback},
      {"hanging helper is cut off", "/bin/sleep 30", fallback},
      {"helper missing", std::nullopt, fallback},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::error_code ec;
    fs::remove(bin / "xdg-user-dir", ec);
    if (c.script) write_script(bin / "xdg-user-dir", *c.script);
    auto start = std::chrono::steady_clock::now();
    auto got = downloads_dir(300ms);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, c.expected);
  }
}

TEST(Folders, DownloadsReadTheUserDirsFile) {
  if (::access("/usr/bin/xdg-user-dir", X_OK) != 0) GTEST_SKIP() << "xdg-user-dir not installed";
  TempDir tmp;
  ScopedEnv home("HOME", tmp.path().string());
  ScopedEnv config("XDG_CONFIG_HOME", (tmp.path() / "cfg").string());
  ScopedEnv path("PATH", "/usr/bin:/bin");
  ASSERT_TRUE(ensure_dir(tmp.path() / "cfg").ok());
  EXPECT_EQ(downloads_dir(2s).value(), tmp.path() / "Downloads");  // no file: answers $HOME
  test::write_file(tmp.path() / "cfg/user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/Incoming\"\n");
  EXPECT_EQ(downloads_dir(2s).value(), tmp.path() / "Incoming");
}

TEST(Folders, ResourceRootPrefersInstalledManifestThenSourceTree) {
  TempDir tmp;
  const fs::path exe = tmp.path() / "bin", source = tmp.path() / "resources";
  ASSERT_TRUE(ensure_dir(exe).ok());
  EXPECT_EQ(choose_resource_root(exe, source), exe);  // neither: the executable's folder
  ASSERT_TRUE(ensure_dir(source).ok());
  EXPECT_EQ(choose_resource_root(exe, source), source);
  test::write_file(exe / "sidecar-manifest.json", "{}");
  EXPECT_EQ(choose_resource_root(exe, source), exe);

  // The test binary's folder holds no manifest, so the source tree's folder wins when present.
  const fs::path tree = fs::path(corvane::source_dir()) / "resources";
  if (fs::is_directory(tree)) {
    EXPECT_EQ(resource_root(), tree);
  }
}

TEST(Folders, EnsureDirCreatesParentsAndRefusesFiles) {
  TempDir tmp;
  const fs::path deep = tmp.path() / "a/b/c/";
  ASSERT_TRUE(ensure_dir(deep, 0700).ok());
  struct stat st {};
  ASSERT_EQ(::stat((tmp.path() / "a/b/c").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(ensure_dir(deep).ok());  // already there

  test::write_file(tmp.path() / "file", "x");
  auto blocked = ensure_dir(tmp.path() / "file/sub");
  ASSERT_FALSE(blocked.ok());
  EXPECT_EQ(blocked.error().message,
            "failed to create directory " + (tmp.path() / "file/sub").string() + ": Not a directory");
  EXPECT_FALSE(ensure_dir(tmp.path() / "file").ok());
  EXPECT_FALSE(ensure_dir("").ok());
}

}  // namespace
}  // namespace corvane::platform
