// The page's file-system scope on a real folder: the files that hold secrets stay out of reach
// under every spelling and through links, and the rest of the data folder stays reachable.
#include <gtest/gtest.h>

#include <fstream>

#include "app_context/capability_authority.h"
#include "app_context/permission_catalogue.h"
#include "services/db/credential_codec.h"
#include "services/lumidex/environment_config.h"
#include "support/test_util.h"

namespace corvane::app_context {
namespace {

namespace fs = std::filesystem;

class FsScope : public ::testing::Test {
 protected:
  void SetUp() override {
    data = root.path() / "share" / "com.corvane.app";
    fs::create_directories(data);
    fs::create_directories(root.path() / "elsewhere");
    for (const char* name : {"credential.key", "lumidex.environments.json", "corvane.db",
                             "settings.json", "secret.txt"})
      std::ofstream(data / name) << "x";
    std::ofstream(root.path() / "elsewhere" / "notes.md") << "x";
    CapabilityAuthority authority(build_permission_catalogue(), main_window_capability_list());
    auto call = authority.admit({"plugin:fs|read_file", "main", "main", {}});
    ASSERT_TRUE(call);
    scope = authority.scope_of(*call);
    vars = {{"$APPDATA", data}};
  }

  bool allowed(const fs::path& p) const { return path_in_scope(scope, p, vars); }

  corvane::test::TempDir root;
  fs::path data;
  ScopePair scope;
  PathVariables vars;
};

TEST_F(FsScope, SecretFilesAreDeniedUnderEverySpellingAndThroughLinks) {
  // Links the page could meet in the data folder: to the key (relative and absolute), to the
  // environments file through a link that names it before it exists, to a file outside, and
  // a folder outside that leads back into the data folder.
  fs::create_symlink("credential.key", data / "alias");
  fs::create_symlink(data / "lumidex.environments.json", data / "env-link");
  fs::create_symlink("alias", data / "alias-of-alias");
  fs::create_symlink("credential.key.tmp-77", data / "not-yet");
  fs::create_symlink(root.path() / "elsewhere" / "notes.md", data / "outside");
  fs::create_directories(data / "sub");
  fs::create_symlink("..", data / "sub" / "up");
  fs::create_symlink(data, root.path() / "elsewhere" / "appdata");
  fs::create_symlink("loop-b", data / "loop-a");
  fs::create_symlink("loop-a", data / "loop-b");

  const std::string d = data.string();
  struct Case {
    fs::path path;
    bool allowed;
  };
  const Case cases[] = {
      // the owners' own names
      {data / services::kCredentialKeyFileName, false},
      {data / std::string(lumidex::kEnvironmentsFileName), false},
      {data / "credential.key", false},
      {data / "lumidex.environments.json", false},
      // the names their writers use before the file is moved into place
      {data / "credential.key.tmp-4242", false},
      {data / "lumidex.environments.json.tmp", false},
      // other spellings of the same file
      {d + "/./credential.key", false},
      {d + "//credential.key", false},
      {d + "///lumidex.environments.json", false},
      {d + "/credential.key/", false},
      {d + "/sub/../credential.key", false},
      {d + "/./sub/.././lumidex.environments.json", false},
      {d + "/corvane.db", false},
      // links that lead to them
      {data / "alias", false},
      {data / "alias-of-alias", false},
      {data / "env-link", false},
      {data / "not-yet", false},
      {data / "sub" / "up" / "credential.key", false},
      {root.path() / "elsewhere" / "appdata" / "credential.key", false},
      // a link to a file outside the data folder, and a loop
      {data / "outside", false},
      {data / "loop-a", false},
      // a folder outside that leads into the data folder is still outside by its spelling
      {root.path() / "elsewhere" / "appdata" / "settings.json", false},
      // what stays reachable
      {data, true},
      {data / "settings.json", true},
      {d + "//secret.txt", true},
      {d + "/./settings.json", true},
      {data / "credential.key.bak", true},
      {data / "lumidex.environments.json.old", true},
      {data / "new-file.json", true},
      {data / "sub", true},
  };
  for (const auto& c : cases) EXPECT_EQ(allowed(c.path), c.allowed) << c.path;
}

TEST_F(FsScope, ADataFolderReachedThroughALinkKeepsItsDenials) {
  // The data folder's own path holds a link (a home on another disk): both the spelling and
  // the place it leads to are compared against the folder as it really is.
  fs::create_symlink(root.path() / "share", root.path() / "linked-share");
  vars = {{"$APPDATA", root.path() / "linked-share" / "com.corvane.app"}};
  const fs::path linked = root.path() / "linked-share" / "com.corvane.app";
  EXPECT_TRUE(allowed(linked / "settings.json"));
  EXPECT_FALSE(allowed(linked / "credential.key"));
  EXPECT_FALSE(allowed(linked / "lumidex.environments.json"));
  // The real folder is not the variable's spelling, so it is not in scope by name.
  EXPECT_FALSE(allowed(data / "settings.json"));
}

}  // namespace
}  // namespace corvane::app_context
