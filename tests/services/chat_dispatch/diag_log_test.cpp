// The diagnostic log: exact bytes, private folder, size cap.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "services/chat_dispatch/diag_log.h"

namespace corvane::services::chat_dispatch {
namespace diag_log_test {

namespace fs = std::filesystem;

// The log finds its folder through XDG_RUNTIME_DIR, which belongs to the whole process. Each test
// points it at a folder of its own and puts the old value back.
class DiagLog : public ::testing::Test {
 protected:
  void SetUp() override {
    // Copied into a string at once, since the setenv below may invalidate the pointer from getenv.
    if (const char* old = getenv("XDG_RUNTIME_DIR")) old_ = old;
    // The process id keeps parallel runs apart. Tests in one process share the name, so leftovers
    // are removed first.
    dir_ = fs::temp_directory_path() / ("corvane-chat-diag-" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    ::chmod(dir_.c_str(), 0700);
    setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
  }
  void TearDown() override {
    if (old_) setenv("XDG_RUNTIME_DIR", old_->c_str(), 1);
    else unsetenv("XDG_RUNTIME_DIR");
    fs::remove_all(dir_);
  }
  fs::path file(std::string_view name = kDiagLogName) const {
    return dir_ / "corvane" / std::string(name);
  }
  // A missing file also reads as empty, which is why the first test checks separately that the
  // file exists.
  std::string read(std::string_view name = kDiagLogName) const {
    std::ifstream in(file(name), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  fs::path dir_;
  std::optional<std::string> old_;
};

TEST_F(DiagLog, AppendsExactBytesToAPrivateFile) {
  ASSERT_TRUE(append_diag_log("").ok());
  ASSERT_TRUE(fs::exists(file()));
  EXPECT_EQ(read(), "");
  ASSERT_TRUE(append_diag_log("abc").ok());
  ASSERT_TRUE(append_diag_log("abc").ok());
  EXPECT_EQ(read(), "abcabc");
  struct stat st{};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(DiagLog, RefusesAnAppendPastTheCapAndKeepsWhatIsThere) {
  ASSERT_TRUE(append_diag_log("12345", "capped.log", 8).ok());
  // 5 + 4 = 9 bytes would pass the cap of 8. The append is refused whole, with no part of it
  // written; later 5 + 3 = 8 fits.
  auto over = append_diag_log("6789", "capped.log", 8);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().text(), kDiagLogFull);
  EXPECT_EQ(read("capped.log"), "12345");
  ASSERT_TRUE(append_diag_log("678", "capped.log", 8).ok());  // exactly at the cap
  EXPECT_EQ(read("capped.log"), "12345678");
}

TEST_F(DiagLog, APlantedLinkIsNotFollowed) {
  ASSERT_TRUE(append_diag_log("x").ok());  // makes the folder
  // The name must be free, or create_symlink throws.
  fs::remove(file());
  const fs::path target = dir_ / "target";
  { std::ofstream(target) << "keep"; }
  fs::create_symlink(target, file());
  EXPECT_FALSE(append_diag_log("evil").ok());
  // Reads the target itself, to show that the refused append did not reach it.
  std::ifstream in(target);
  std::string content;
  std::getline(in, content);
  EXPECT_EQ(content, "keep");
}

}  // namespace diag_log_test
}  // namespace corvane::services::chat_dispatch
