#include "services/diagnostics/diagnostic_records.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <vector>

#include "services/diagnostics/operation_records.h"
#include "services/diagnostics/runtime_view_cleanup.h"

namespace corvane::services {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

TEST(DiagnosticContext, JsonFormAndScopes) {
  EXPECT_EQ(DiagnosticContext{}.to_json().dump(),
            R"({"batch":null,"generation":null,"instance":null})");
  EXPECT_EQ((DiagnosticContext{1, 2, 3}).to_json().dump(),
            R"({"batch":1,"generation":3,"instance":2})");
  EXPECT_TRUE(current_diagnostic_context().empty());
  {
    ScopedDiagnosticContext outer(DiagnosticContext{std::nullopt, 5, 1});
    {
      ScopedDiagnosticContext inner(DiagnosticContext{9, 6, 2});
      EXPECT_EQ(current_diagnostic_context().instance, 6u);
      // Other threads never see this thread's scope.
      std::async(std::launch::async, [] { EXPECT_TRUE(current_diagnostic_context().empty()); })
          .get();
    }
    EXPECT_EQ(current_diagnostic_context().instance, 5u);
    try {
      ScopedDiagnosticContext thrown(DiagnosticContext{1, 1, 1});
      throw std::runtime_error("x");
    } catch (const std::exception&) {
    }
    EXPECT_EQ(current_diagnostic_context().instance, 5u);
  }
  EXPECT_TRUE(current_diagnostic_context().empty());
}

// A writer held up by its sink, so the queue can be filled.
struct HeldSink {
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::atomic<int> written{0};
  std::atomic<int> lost{0};
  std::promise<void> entered;
  std::atomic<bool> entered_set{false};
  DiagnosticQueue::Sink sink() {
    return [this](const std::string&, const std::string&) {
      if (!entered_set.exchange(true)) entered.set_value();
      gate.wait();
      ++written;
      return true;
    };
  }
};

TEST(DiagnosticQueue, FullQueueLosesRecordsAndFlushFailsAtOnce) {
  HeldSink held;
  DiagnosticQueue q(4, held.sink(), [&] { ++held.lost; });
  ASSERT_TRUE(q.started());
  ASSERT_TRUE(q.try_push("f", "0"));
  held.entered.get_future().wait();  // the writer holds message 0; four places are free
  int accepted = 0;
  while (q.try_push("f", "x")) ++accepted;
  EXPECT_EQ(accepted, 4);
  EXPECT_FALSE(q.try_push("f", "lost"));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(q.flush(std::chrono::milliseconds(400)));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
  held.release.set_value();
  bool flushed = false;  // the queue may still be full for a moment after the release
  for (int i = 0; i < 1000 && !flushed; ++i) {
    flushed = q.flush(std::chrono::milliseconds(100));
    if (!flushed) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_TRUE(flushed);
  EXPECT_EQ(held.written.load(), 1 + accepted);
}

TEST(DiagnosticQueue, FlushTimesOutWhileWriterIsBusyAndCountsFailedWrites) {
  HeldSink held;
  DiagnosticQueue q(8, held.sink(), [&] { ++held.lost; });
  ASSERT_TRUE(q.try_push("f", "a"));
  EXPECT_FALSE(q.flush(std::chrono::milliseconds(20)));
  held.release.set_value();
  EXPECT_TRUE(q.flush(std::chrono::milliseconds(2000)));

  std::atomic<int> lost{0};
  DiagnosticQueue failing(8, [](const std::string&, const std::string&) { return false; },
                          [&] { ++lost; });
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(failing.try_push("f", "a"));
  EXPECT_TRUE(failing.flush(std::chrono::milliseconds(2000)));
  EXPECT_EQ(lost.load(), 3);
}

// The process-wide writer into a private folder of the test's own.
class DiagnosticLog : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = getenv("XDG_RUNTIME_DIR");
    if (old) old_ = old;
    dir_ = fs::temp_directory_path() / ("corvane-diag-test-" + std::to_string(getpid()));
    fs::create_directories(dir_);
    ::chmod(dir_.c_str(), 0700);
    setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
    fs::remove(log_path());
  }
  void TearDown() override {
    if (old_) setenv("XDG_RUNTIME_DIR", old_->c_str(), 1);
    else unsetenv("XDG_RUNTIME_DIR");
    fs::remove_all(dir_);
  }
  fs::path log_path() const { return dir_ / "corvane" / std::string(kAgentDiagnosticLog); }
  std::vector<std::string> lines() {
    EXPECT_TRUE(flush_diagnostics_timeline());
    std::ifstream in(log_path());
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  fs::path dir_;
  std::optional<std::string> old_;
};

TEST_F(DiagnosticLog, WritesEnvelopeRedactedFieldsInKeyOrder) {
  record_connection_diagnostic("probe_kind", {{"token", "abc"}, {"sessionId", "s1"},
                                              {"message", "Bearer abcdefghijk"}});
  emit_diagnostic_record(kAgentDiagnosticLog, DiagnosticContext{7, 8, 9},
                         {{"event", "custom"}, {"run_id", "mine"}, {"client_pid", 1}});
  const auto got = lines();
  ASSERT_EQ(got.size(), 2u);
  const json a = json::parse(got[0]);
  EXPECT_EQ(a["event"], "connection_diagnostic");
  EXPECT_EQ(a["kind"], "probe_kind");
  EXPECT_EQ(a["fields"]["token"], "[REDACTED]");
  EXPECT_EQ(a["fields"]["message"], "Bearer [REDACTED]");
  EXPECT_EQ(a["fields"]["sessionId"], "s1");
  EXPECT_EQ(a["context"].dump(), R"({"batch":null,"generation":null,"instance":null})");
  EXPECT_EQ(a["run_id"].get<std::string>().size(), 36u);
  EXPECT_EQ(a["client_pid"], static_cast<std::uint64_t>(getpid()));
  EXPECT_GT(a["timestamp_ms"].get<std::uint64_t>(), 1'600'000'000'000u);
  EXPECT_LT(got[0].find("\"client_pid\""), got[0].find("\"context\""));
  EXPECT_LT(got[0].find("\"context\""), got[0].find("\"dropped_records\""));
  const json b = json::parse(got[1]);
  EXPECT_EQ(b["run_id"], a["run_id"]);  // the caller's run_id is replaced
  EXPECT_EQ(b["client_pid"], a["client_pid"]);
  EXPECT_EQ(b["context"]["instance"], 8);
  struct stat st {};
  ASSERT_EQ(::stat(log_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
}

TEST_F(DiagnosticLog, ALinkAtTheLogNameIsNeverFollowed) {
  fs::create_directories(dir_ / "corvane");
  const fs::path target = dir_ / "elsewhere.txt";
  std::ofstream(target) << "";
  fs::create_symlink(target, log_path());
  const std::uint64_t before = dropped_diagnostic_records();
  record_connection_diagnostic("k", json::object());
  EXPECT_TRUE(flush_diagnostics_timeline());
  EXPECT_EQ(fs::file_size(target), 0u);
  EXPECT_EQ(dropped_diagnostic_records(), before + 1);
}

TEST_F(DiagnosticLog, OperationBuilders) {
  record_operation_error(DiagnosticContext{}, "gateway", "connect", "refused",
                         {{"source", "old"}, {"url", "https://u:p@h/x?token=abc&a=1"}});
  record_operation_error(DiagnosticContext{}, "tfs", "work_item_http", "e", {{"url", 5}});
  record_connection_exit(DiagnosticContext{1, 2, 3}, true);
  record_stop_command_event(DiagnosticContext{}, StopCommandConnection{}, "s1", "idle",
                            std::nullopt, std::nullopt);
  EXPECT_FALSE(record_frontend_projection("s1", -1, 0, "load_latest", std::nullopt));
  EXPECT_FALSE(record_frontend_projection("s1", 3, 1, "other", std::nullopt));
  EXPECT_TRUE(record_frontend_projection("s1", 0, 0, "load_latest", std::nullopt));
  const auto got = lines();
  ASSERT_EQ(got.size(), 5u);
  const json op = json::parse(got[0])["fields"];
  EXPECT_EQ(op["source"], "gateway");
  EXPECT_EQ(op["url"], "https://[REDACTED]@h/x?token=[REDACTED]&a=1");
  EXPECT_EQ(json::parse(got[1])["fields"]["url"], 5);
  const json exit = json::parse(got[2]);
  EXPECT_EQ(exit["kind"], "connection_exit");
  EXPECT_EQ(exit["fields"]["status"], "failed");
  EXPECT_EQ(exit["context"]["generation"], 3);
  const json stop = json::parse(got[3])["fields"];
  EXPECT_EQ(stop["instanceId"], "0");
  EXPECT_TRUE(stop["runId"].is_null());
  const json fp = json::parse(got[4])["fields"];
  EXPECT_EQ(fp["lastSeq"], 0);
  EXPECT_TRUE(fp["appliedEventSeq"].is_null());
}

}  // namespace
}  // namespace corvane::services

namespace corvane::services {
namespace {

TEST_F(DiagnosticLog, RuntimeViewCleanupRemovesTheViewAndRecordsWhatFails) {
  const fs::path view = dir_ / ".runtime-links" / "view-1";
  fs::create_directories(view / "skills");
  fs::create_directory_symlink(dir_, view / "skills" / "link");  // never followed
  cleanup_runtime_view_dir(DiagnosticContext{1, 2, 3}, view);
  EXPECT_FALSE(fs::exists(fs::symlink_status(view)));
  EXPECT_TRUE(fs::exists(dir_));
  EXPECT_TRUE(lines().empty()) << "a successful clean-up records nothing";

  // procfs refuses every deletion, so the failure path runs for root too.
  cleanup_runtime_view_dir(DiagnosticContext{4, 5, 6}, "/proc/self/fdinfo");
  const auto got = lines();
  ASSERT_EQ(got.size(), 1u);
  const json rec = json::parse(got[0]);
  EXPECT_EQ(rec["context"]["instance"], 5);
  EXPECT_EQ(rec["fields"]["source"], "runtime_view");
  EXPECT_EQ(rec["fields"]["phase"], "cleanup");
  EXPECT_TRUE(rec["fields"]["error"].get<std::string>().starts_with("failed to delete"));
  EXPECT_TRUE(rec["fields"]["ioKind"].is_string());
  EXPECT_TRUE(rec["fields"]["osError"].is_number());
}

}  // namespace
}  // namespace corvane::services
