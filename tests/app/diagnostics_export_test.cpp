// `export_diagnostics` through the command table over a real database, a real agent log in a
// private folder, an SDK debug log and a recording file manager: the archive lands in the
// Downloads folder, the folder is opened, and none of the secrets planted in every source the
// export reads is found in any unpacked entry.
#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>

#include "app/command_test_util.h"
#include "core/json_write.h"
#include "platform/temp_files.h"
#include "services/diagnostics/diagnostic_records.h"
#include "services/trace_store/trace_store.h"
#include "support/recording_sink.h"
#include "support/secret_forms.h"

namespace corvane::app {
namespace diagnostics_export_test {

namespace fs = std::filesystem;
using nlohmann::json;
using corvane::test::read_file;
using corvane::test::ScopedEnv;
using corvane::test::write_file;

std::map<std::string, std::string> unpack(const fs::path& zip) {
  std::unique_ptr<::archive, int (*)(::archive*)> a(archive_read_new(), archive_read_free);
  archive_read_support_format_zip(a.get());
  std::map<std::string, std::string> out;
  if (archive_read_open_filename(a.get(), zip.c_str(), 65536) != ARCHIVE_OK) return out;
  ::archive_entry* e = nullptr;
  while (archive_read_next_header(a.get(), &e) == ARCHIVE_OK) {
    std::string& content = out[archive_entry_pathname(e)];
    char buf[65536];
    for (la_ssize_t n; (n = archive_read_data(a.get(), buf, sizeof buf)) > 0;) content.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

std::string q(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}

class DiagnosticsExport : public test::CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    fs::create_directories(home() / "Downloads");
    fs::create_directories(runtime_dir());
    fs::permissions(runtime_dir(), fs::perms::owner_all, fs::perm_options::replace);
    fs::create_directories(bin());
    // The file manager: records the folder it was asked to show.
    write_file(bin() / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + (data.path() / "opened.txt").string() + "'\n");
    fs::permissions(bin() / "xdg-open", fs::perms::owner_all);
  }
  fs::path home() const { return data.path() / "home"; }
  fs::path runtime_dir() const { return data.path() / "runtime"; }
  fs::path bin() const { return data.path() / "bin"; }

  ScopedEnv runtime_env{"XDG_RUNTIME_DIR", (data.path() / "runtime").string()};
  ScopedEnv data_env{"XDG_DATA_HOME", (data.path() / "xdg-data").string()};
  ScopedEnv config_env{"XDG_CONFIG_HOME", (data.path() / "xdg-config").string()};
  ScopedEnv path_env{"PATH", (data.path() / "bin").string() + ":/usr/bin:/bin"};
};

TEST_F(DiagnosticsExport, NoPlantedSecretReachesTheArchive) {
  const auto& forms = corvane::test::secret_forms();
  ASSERT_FALSE(forms.empty());
  std::vector<std::string> secrets;
  for (const auto& f : forms) secrets.push_back(f.secret);
  const std::string endpoint_key = "sk-ant-api03-" + std::string(40, 'E') + "endpointkey";
  const std::string url_user = "urluser", url_pass = "urlpass77", url_query = "qv9", url_fragment = "state=abcdef0123456789";
  const std::string setting_key = "sk-proj-settingsapikey0123456789abcdef";
  const std::string auth_token = "authtoken-plain-42";
  const std::string draft = "the queued draft words";
  const std::string question = "the legacy question words";
  const std::string message = "the private message words";
  const std::string stderr_key = "sk-ant-api03-" + std::string(40, 'S') + "stderrkey";
  const std::string sdk_key = "sk-ant-api03-" + std::string(40, 'D') + "sdkkey";
  secrets.insert(secrets.end(), {endpoint_key, url_pass, url_query, url_fragment, setting_key, auth_token, draft,
                                 question, message, stderr_key, sdk_key});

  sql("INSERT INTO settings (key, value) VALUES ('apiKey', " + q(setting_key) + "), ('authToken', " + q(auth_token) +
      "), ('theme', 'dark')");
  sql("INSERT INTO api_endpoints (id, name, url, encrypted_api_key, models) VALUES ('e1', 'Mine', " +
      q("https://" + url_user + ":" + url_pass + "@h.example/v1?code=" + url_query + "#" + url_fragment) + ", " +
      q(endpoint_key) + ", '[]')");
  sql("INSERT INTO sessions (id, title, model, created_at, updated_at) VALUES ('s1', 't', 'm', '2024', '2024')");
  sql("INSERT INTO messages (id, session_id, role, content) VALUES ('m1', 's1', 'user', " + q(message) + ")");
  sql("INSERT INTO session_inputs (input_id, session_id, status, draft_json) VALUES ('i1', 's1', 'pending', " +
      q(dump_compact(json{{"inputId", "i1"}, {"sessionId", "s1"}, {"text", draft}})) + ")");
  sql("INSERT INTO session_run_checkpoints (run_id, session_id, input_id, phase, checkpoint_json) VALUES ('r1', 's1', 'i0', 'closed', " +
      q(dump_compact(json{{"runId", "r1"}, {"legacyFollowup", {{"callId", "c", "question"}, {"question", question}}}})) + ")");
  // A tool result holding every form, as the trace stores it.
  std::string rows = "BEGIN;";
  for (std::size_t i = 0; i < forms.size(); ++i)
    rows += "INSERT INTO session_trace_events (session_id, source_key, runtime_instance_id, event_type, occurred_at_ms, time_source, turn_id, call_id, status, summary_json) VALUES ('s1', 'k" +
            std::to_string(i) + "', '1', 'tool/result', 1, 'native_observed', 't', 'c" + std::to_string(i) + "', 'failed', " +
            q(dump_compact(json{{"error", {{"message", "failed: " + forms[i].text}}}, {"outputPreview", forms[i].text}})) + ");";
  sql(rows + "COMMIT;");

  // The agent log: a record with a secret in its error, agent lines that hold "error", and an
  // SDK debug log named on one of them.
  services::record_connection_diagnostic("operation_error", json{{"error", "request failed with key " + stderr_key}});
  ASSERT_TRUE(services::flush_diagnostics_timeline(std::chrono::seconds(5)));
  const fs::path debug = data.path() / "claude" / "debug";
  fs::create_directories(debug);
  const std::string sdk_file = "sdk-0f0e0d0c-0b0a-4908-8706-050403020100.txt";
  write_file(debug / sdk_file, "2026-01-01T00:00:00.000Z [ERROR] api error, key " + sdk_key + "\nplain private line\n");
  std::string lines = "error: upstream said " + stderr_key + "\n";
  for (const auto& f : forms) lines += "error: " + f.text + "\n";
  lines += "SDK debug logs: " + (debug / sdk_file).string() + "\n";
  ASSERT_TRUE(platform::append_private_file(std::string(services::kAgentDiagnosticLog), lines).ok());

  auto answer = call("export_diagnostics");
  ASSERT_TRUE(answer.ok()) << answer.error().text();
  const fs::path zip = (*answer)["zipPath"].get<std::string>();
  EXPECT_EQ(zip.parent_path(), home() / "Downloads" / "Corvane Diagnostics");
  EXPECT_TRUE(fs::exists(zip));
  EXPECT_EQ((*answer)["sizeBytes"], fs::file_size(zip));
  const auto warnings = (*answer)["warnings"];
  EXPECT_EQ(warnings[0], "凭据和无关私密正文已脱敏或省略；保留原诊断标识、时间和错误上下文。时间覆盖与关联边界见 timeline.json；SDK 文件为脱敏诊断片段，仍受原采集上限约束。");
  ASSERT_TRUE(corvane::test::wait_until([&] { return fs::exists(data.path() / "opened.txt"); }));
  EXPECT_EQ(read_file(data.path() / "opened.txt"), (zip.parent_path()).string() + "\n");

  auto entries = unpack(zip);
  ASSERT_EQ(entries.size(), (*answer)["fileCount"].get<std::size_t>());
  ASSERT_TRUE(entries.count("sdk-logs/" + sdk_file)) << "the SDK log was not collected";
  EXPECT_NE(entries["sdk-logs/" + sdk_file].find("api error"), std::string::npos);
  EXPECT_NE(entries["acp-stderr.log"].find("upstream said"), std::string::npos);
  EXPECT_EQ(json::parse(entries["calls.json"])["records"].size(), forms.size());
  for (const auto& [name, content] : entries)
    for (const std::string& s : secrets) EXPECT_EQ(content.find(s), std::string::npos) << s << " in " << name;
}

// calls.json says whether the program's own trace recorder wrote what it held before the
// sample: yes while it runs, no once it is closed (the export still succeeds).
TEST_F(DiagnosticsExport, TheCallsCoverageSaysWhetherTheTraceRecorderFlushed) {
  state.events = std::make_unique<corvane::test::RecordingSink>();
  state.trace_store = services::TraceStore::create(rt.executor(), state.db, *state.events);
  state.trace_store->start();
  auto recorder_flushed = [&]() -> json {
    auto answer = call("export_diagnostics");
    if (!answer.ok()) return answer.error().text();
    auto entries = unpack((*answer)["zipPath"].get<std::string>());
    return json::parse(entries["calls.json"])["coverage"]["recorder_flushed"];
  };
  EXPECT_EQ(recorder_flushed(), true);
  state.trace_store->close();
  EXPECT_EQ(recorder_flushed(), false);
}

}  // namespace diagnostics_export_test
}  // namespace corvane::app
