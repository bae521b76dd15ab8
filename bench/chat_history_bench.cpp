// chat_history of a 10,000-message session against two bare SQL reads of the same rows, all in
// every iteration (interleaved) so that a change of machine load slows them alike: the read
// alone, and the read that also writes the answer's JSON text (each row an object of its
// eleven members, strings escaped, the stored JSON columns copied as they are). The command is
// timed up to its answer's JSON text, the text the dispatcher puts in the frame; what it adds
// beyond the second is its row checks and its canonical-form checks of the stored columns.
// Counters: the mean time of each and the ratios (command / bare).
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "bench_database.h"
#include "commands/chat.h"
#include "core/runtime.h"

namespace chat_history_bench {

namespace {

using corvane::Runtime;
using corvane::bench::BenchDatabase;

constexpr int kMessages = 10000;
constexpr const char* kSession = "history-session";
constexpr const char* kBareSql =
    "SELECT id, session_id, role, content, tokens_used, created_at, model, duration_ms, timing, "
    "usage, blocks FROM messages WHERE session_id = ?1 "
    "ORDER BY julianday(created_at) ASC, rowid ASC";

struct Fixture {
  Runtime rt;
  BenchDatabase data{rt, "corvane-chat-history-bench"};
  sqlite3* bare = nullptr;
  std::size_t answer_size = 0;  // the last answer's, reserved for the next

  Fixture() {
    // Without the per-call mutex, as the application opens its own connections.
    bare = data.open_bare(SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, "PRAGMA journal_mode=WAL;");
    exec("BEGIN");
    exec(std::string("INSERT INTO sessions (id, title) VALUES ('") + kSession + "', 't')");
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(bare,
                       "INSERT INTO messages (id, session_id, role, content, tokens_used, "
                       "created_at, model, duration_ms, timing, usage, blocks) VALUES "
                       "(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)",
                       -1, &stmt, nullptr);
    for (int i = 0; i < kMessages; ++i) {
      const bool user = i % 2 == 0;
      const std::string id = "m" + std::to_string(i);
      const std::string content =
          std::string(user ? "Please look at the failing test in " : "The test fails because ") +
          std::string(200, 'x') + std::to_string(i);
      char created[40];
      std::snprintf(created, sizeof created, "2026-12-%02dT%02d:%02d:%02d+00:00", 1 + i / 86400,
                    (i / 3600) % 24, (i / 60) % 60, i % 60);
      sqlite3_bind_text(stmt, 1, id.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(stmt, 2, kSession, -1, SQLITE_STATIC);
      sqlite3_bind_text(stmt, 3, user ? "user" : "assistant", -1, SQLITE_STATIC);
      sqlite3_bind_text(stmt, 4, content.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_int64(stmt, 5, user ? 0 : 321);
      sqlite3_bind_text(stmt, 6, created, -1, SQLITE_TRANSIENT);
      if (user) {
        sqlite3_bind_null(stmt, 7);
        sqlite3_bind_null(stmt, 8);
        sqlite3_bind_null(stmt, 9);
        sqlite3_bind_null(stmt, 10);
        // The blocks as the product stores them (its writer puts keys in byte order).
        sqlite3_bind_text(stmt, 11, R"([{"text":"a","type":"text"}])", -1, SQLITE_STATIC);
      } else {
        sqlite3_bind_text(stmt, 7, "claude-sonnet-4-6", -1, SQLITE_STATIC);
        sqlite3_bind_int64(stmt, 8, 4200);
        sqlite3_bind_text(stmt, 9, R"({"ttftMs":300,"toolMs":12,"saveMs":null,"acpReadyMs":5,"dispatchMs":2})",
                          -1, SQLITE_STATIC);
        sqlite3_bind_text(stmt, 10, R"({"inputTokens":120,"outputTokens":201,"cacheTokens":0})", -1,
                          SQLITE_STATIC);
        sqlite3_bind_null(stmt, 11);
      }
      if (sqlite3_step(stmt) != SQLITE_DONE) {
        std::fprintf(stderr, "insert failed: %s\n", sqlite3_errmsg(bare));
        std::exit(1);
      }
      sqlite3_reset(stmt);
    }
    sqlite3_finalize(stmt);
    exec("COMMIT");
  }
  void exec(const std::string& sql) {
    if (sqlite3_exec(bare, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
      std::fprintf(stderr, "%s: %s\n", sql.c_str(), sqlite3_errmsg(bare));
      std::exit(1);
    }
  }
  // The same rows read with the bare connection, every column touched.
  int bare_read() {
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(bare, kBareSql, -1, &stmt, nullptr);
    sqlite3_bind_text(stmt, 1, kSession, -1, SQLITE_STATIC);
    int rows = 0;
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      for (int col = 0; col < 11; ++col) benchmark::DoNotOptimize(sqlite3_column_text(stmt, col));
      ++rows;
    }
    sqlite3_finalize(stmt);
    return rows;
  }
  // The same rows written as the answer's text, with no check of any column: the floor of a
  // read that answers JSON.
  std::size_t bare_answer() {
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(bare, kBareSql, -1, &stmt, nullptr);
    sqlite3_bind_text(stmt, 1, kSession, -1, SQLITE_STATIC);
    std::string out = "[";
    out.reserve(answer_size);
    auto text = [&](int col) {
      const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, col));
      return std::string_view(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt, col)));
    };
    auto quoted = [&](int col) {
      const std::string_view t = text(col);
      out += '"';
      std::size_t from = 0;
      for (std::size_t i = 0; i < t.size(); ++i) {
        const auto c = static_cast<unsigned char>(t[i]);
        if (c != '"' && c != '\\' && c >= 0x20) continue;
        out.append(t.substr(from, i - from));
        if (c < 0x20) {
          char escape[8];
          std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(c));
          out += escape;
        } else {
          out += '\\';
          out += static_cast<char>(c);
        }
        from = i + 1;
      }
      out.append(t.substr(from));
      out += '"';
    };
    auto raw = [&](int col) {
      if (sqlite3_column_type(stmt, col) == SQLITE_NULL)
        out += "null";
      else
        out += text(col);
    };
    auto number = [&](int col) {
      if (sqlite3_column_type(stmt, col) == SQLITE_NULL)
        out += "null";
      else
        out += std::to_string(sqlite3_column_int64(stmt, col));
    };
    std::size_t rows = 0;
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      if (rows++ > 0) out += ',';
      out += "{\"blocks\":";
      raw(10);
      out += ",\"content\":";
      quoted(3);
      out += ",\"createdAt\":";
      quoted(5);
      out += ",\"durationMs\":";
      number(7);
      out += ",\"id\":";
      quoted(0);
      out += ",\"model\":";
      if (sqlite3_column_type(stmt, 6) == SQLITE_NULL)
        out += "null";
      else
        quoted(6);
      out += ",\"role\":";
      quoted(2);
      out += ",\"sessionId\":";
      quoted(1);
      out += ",\"timing\":";
      raw(8);
      out += ",\"tokensUsed\":";
      number(4);
      out += ",\"usage\":";
      raw(9);
      out += '}';
    }
    out += ']';
    sqlite3_finalize(stmt);
    answer_size = out.size();
    benchmark::DoNotOptimize(out.data());
    return rows;
  }
  static Fixture& get() {
    static Fixture f;
    return f;
  }
};

void BM_ChatHistory10k_CommandAgainstBareInterleaved(benchmark::State& st) {
  auto& f = Fixture::get();
  double command_s = 0, bare_s = 0, answer_s = 0;
  {
    // The answer holds every message (checked once, outside the timing).
    auto first = f.rt.block_on(corvane::commands::chat_history_with(f.data.db(), kSession));
    if (!first.ok() || nlohmann::json::parse(*first).size() != kMessages) {
      st.SkipWithError("chat_history failed");
      return;
    }
  }
  for (auto _ : st) {
    auto start = std::chrono::steady_clock::now();
    auto answer = f.rt.block_on(corvane::commands::chat_history_with(f.data.db(), kSession));
    const double command =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!answer.ok()) st.SkipWithError("chat_history failed");
    benchmark::DoNotOptimize(answer);
    start = std::chrono::steady_clock::now();
    if (f.bare_read() != kMessages) st.SkipWithError("bare read failed");
    const double bare =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    start = std::chrono::steady_clock::now();
    if (f.bare_answer() != kMessages) st.SkipWithError("bare answer failed");
    const double written =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    command_s += command;
    bare_s += bare;
    answer_s += written;
    st.SetIterationTime(command + bare + written);
  }
  const double n = static_cast<double>(st.iterations());
  st.counters["command_ms"] = command_s / n * 1e3;
  st.counters["bare_ms"] = bare_s / n * 1e3;
  st.counters["bare_answer_ms"] = answer_s / n * 1e3;
  st.counters["command_vs_bare"] = command_s / bare_s;
  st.counters["command_vs_bare_answer"] = command_s / answer_s;
}

BENCHMARK(BM_ChatHistory10k_CommandAgainstBareInterleaved)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0);

}  // namespace

}  // namespace chat_history_bench
