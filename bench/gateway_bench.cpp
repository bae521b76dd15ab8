// Remote access figures, each beside its bare baseline in one run:
//
// - An agent update of the remote turn, emitted as "acp://event" on the window server: the
//   time until its chat.stream frame reaches a relay (the bridge inside the emission, the
//   outbound queue, the product's WebSocket client, a Beast relay on 127.0.0.1 reading in a
//   thread of its own) against the time until the same emission reaches a window page
//   (the window server's push to one connected page). Medians over single updates, one at a time.
// - The bridge's cost per event for another session's 2 KB tool_call_update (every envelope is
//   read, then dropped) against `emit_text` with no listener at all.
// - The check of a signed request frame (strict parse + HMAC + nonce cache) against the bare
//   strict parse of the same text, and against the signature check done barely: the strict
//   parse, the payload written compactly, one HMAC-SHA256 of the signed text with OpenSSL's
//   one-call HMAC and the comparison of the hex tags (the work the check cannot leave out).
// - One page of a 100 000-message session's history against the bare indexed SELECT of the
//   same rows on a connection of its own, and against that SELECT run as a job on the
//   database thread (the one hop every read takes: SQLite never runs on the caller's thread).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "acp/events/acp_event.h"
#include "support/agent_envelope.h"
#include "acp/events/emission.h"
#include "bench_database.h"
#include "chat/gateway/bridge.h"
#include "core/base64.h"
#include "core/hash.h"
#include "core/json_strict.h"
#include "core/runtime.h"
#include "counting_page.h"
#include "latency.h"
#include "platform/shell/window_server.h"
#include "platform/websocket_client.h"
#include "services/db/database.h"
#include "services/gateway/frame_auth.h"
#include "services/gateway/frames.h"
#include "services/gateway/gateway_service.h"

namespace gateway_bench {

namespace {

using namespace corvane;
namespace gw = services::gateway;
using Clock = std::chrono::steady_clock;

std::string envelope(const std::string& session, std::uint64_t instance, acp::events::AcpEvent event) {
  return corvane::test::agent_event_envelope(session, instance, std::move(event));
}

double median_ms(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2] * 1e3;
}

// The relay's end: one WebSocket connection on 127.0.0.1, every frame counted as it is read.
class CountingRelay {
 public:
  CountingRelay() : acceptor_(ctx_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    thread_ = std::thread([this] { serve(); });
  }
  ~CountingRelay() {
    boost::beast::error_code ec;
    if (ws_) ws_->next_layer().shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
    acceptor_.close(ec);
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  std::uint64_t frames() {
    std::lock_guard lock(mu_);
    return frames_;
  }
  bool wait_for(std::uint64_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return frames_ >= n || closed_; }) && frames_ >= n;
  }

 private:
  void serve() {
    boost::beast::error_code ec;
    boost::asio::ip::tcp::socket socket(ctx_);
    acceptor_.accept(socket, ec);
    if (ec) return finish();
    ws_.emplace(std::move(socket));
    ws_->accept(ec);
    if (ec) return finish();
    boost::beast::flat_buffer buf;
    for (;;) {
      ws_->read(buf, ec);
      if (ec) break;
      buf.consume(buf.size());
      std::lock_guard lock(mu_);
      ++frames_;
      cv_.notify_all();
    }
    finish();
  }
  void finish() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

  boost::asio::io_context ctx_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::optional<boost::beast::websocket::stream<boost::asio::ip::tcp::socket>> ws_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::uint64_t frames_ = 0;
  bool closed_ = false;
};

// What the connection task does with the outbound queue: each frame written as it comes.
Task<void> drain(Receiver<nlohmann::json> rx, std::shared_ptr<platform::WebSocketClient> ws) {
  while (auto frame = co_await rx.recv())
    if (!co_await ws->write_text(frame->dump())) co_return;
}

void BM_GatewayUpdateToRelayFrameAgainstWindowPage(benchmark::State& st) {
  static Runtime rt;
  shell::WindowServer server;
  if (!server.start().ok()) return st.SkipWithError("window server");
  server.set_handler([](shell::IpcRequest, shell::Responder r) { r.ok(nullptr); });
  server.set_ready();
  bench::CountingPage page(server.port(), server.token());
  while (server.connection_count() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  auto service = std::make_shared<gw::GatewayService>();
  auto rx = service->spawn();
  CountingRelay relay;
  auto opened = rt.block_on(platform::WebSocketClient::open("ws://127.0.0.1:" + std::to_string(relay.port()) + "/", {}));
  auto* client = std::get_if<std::unique_ptr<platform::WebSocketClient>>(&opened);
  if (!rx || !client) return st.SkipWithError("relay connection");
  std::shared_ptr<platform::WebSocketClient> ws(std::move(*client));
  auto drained = spawn(rt.executor(), drain(std::move(*rx), ws));
  server.listen_text(std::string(acp::events::kAcpEventName),
                     [service, ex = rt.executor()](std::string_view, std::string_view payload) {
                       chat::gateway::bridge_agent_event(service, ex, payload);
                     });
  if (!service->begin_remote_stream("remote", 7)) return st.SkipWithError("slot");
  const std::string update = envelope("remote", 7, {acp::events::AcpEvent::ContentDelta{"The agent explains the change it makes."}});

  std::vector<double> to_relay, to_page;
  std::uint64_t sent = 0;
  for (auto _ : st) {
    page.reset();
    const auto t0 = Clock::now();
    (void)server.emit_text(acp::events::kAcpEventName, update);
    ++sent;
    // Whichever arrives first is timed first; both are waited for.
    std::thread page_wait([&] {
      page.wait_for(1);
      to_page.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
    });
    if (!relay.wait_for(sent)) st.SkipWithError("relay frame lost");
    to_relay.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
    page_wait.join();
  }
  st.counters["relay_median_ms"] = median_ms(to_relay);
  st.counters["window_median_ms"] = median_ms(to_page);
  st.counters["relay_p99_ms"] = bench::percentiles(to_relay).p99 * 1e3;
  st.counters["window_p99_ms"] = bench::percentiles(to_page).p99 * 1e3;
  service->end_remote_stream("remote", 7);
  drained.abort();
  (void)rt.block_on(ws->close());
  server.stop();
}
BENCHMARK(BM_GatewayUpdateToRelayFrameAgainstWindowPage)->Iterations(400)->Unit(benchmark::kMillisecond)->UseRealTime();

// A 2 KB tool_call_update of a session that is not the remote one.
std::string foreign_tool_update() {
  acp::events::AcpEvent::ToolCallUpdate update;
  update.tool_call_id = "toolu_01";
  update.tool_status = "in_progress";
  update.tool_output = std::string(2000, 'x');
  return envelope("local-session", 3, {std::move(update)});
}

void BM_GatewayBridgePerForeignEventAgainstBareEmit(benchmark::State& st) {
  static Runtime rt;
  const std::string text = foreign_tool_update();
  shell::WindowServer bare;
  shell::WindowServer bridged;
  if (!bare.start().ok() || !bridged.start().ok()) return st.SkipWithError("window server");
  auto service = std::make_shared<gw::GatewayService>();
  auto rx = service->spawn();
  (void)service->begin_remote_stream("remote", 7);
  bridged.listen_text(std::string(acp::events::kAcpEventName),
                      [service, ex = rt.executor()](std::string_view, std::string_view payload) {
                        chat::gateway::bridge_agent_event(service, ex, payload);
                      });
  constexpr int kBatch = 1000;
  double bare_s = 0, bridged_s = 0;
  for (auto _ : st) {
    auto t0 = Clock::now();
    for (int i = 0; i < kBatch; ++i) (void)bare.emit_text(acp::events::kAcpEventName, text);
    bare_s += std::chrono::duration<double>(Clock::now() - t0).count();
    t0 = Clock::now();
    for (int i = 0; i < kBatch; ++i) (void)bridged.emit_text(acp::events::kAcpEventName, text);
    bridged_s += std::chrono::duration<double>(Clock::now() - t0).count();
  }
  const double n = static_cast<double>(st.iterations()) * kBatch;
  st.counters["bridged_us"] = bridged_s / n * 1e6;
  st.counters["bare_emit_us"] = bare_s / n * 1e6;
  st.counters["bridge_cost_us"] = (bridged_s - bare_s) / n * 1e6;
  if (rx && rx->try_recv()) st.SkipWithError("a foreign event reached the relay");
  bare.stop();
  bridged.stop();
}
BENCHMARK(BM_GatewayBridgePerForeignEventAgainstBareEmit)->Unit(benchmark::kMillisecond)->MinTime(1.0);

void BM_GatewayFrameCheckAgainstBareParse(benchmark::State& st) {
  const std::string secret = base64url_encode_nopad(std::string(32, '\x07'));
  const nlohmann::json payload = {{"query", "chat_history"}, {"params", {{"session_id", "s1"}, {"limit", 50}}}};
  // Enough signed frames with nonces of their own for one authenticator's cache.
  constexpr std::size_t kFrames = gw::FrameAuthenticator::kNonceCapacity;
  const std::int64_t now = gw::now_epoch_ms();
  std::vector<std::string> texts;
  texts.reserve(kFrames);
  for (std::size_t i = 0; i < kFrames; ++i) {
    const std::string nonce = "nonce-of-frame-" + std::to_string(1000000 + i);
    auto mac = gw::frame_mac(secret, "metadata.query", "q" + std::to_string(i), now, nonce, payload);
    if (!mac) return st.SkipWithError("mac");
    nlohmann::json frame = {{"type", "metadata.query"}, {"id", "q" + std::to_string(i)}, {"timestamp", now},
                            {"payload", payload}, {"auth", {{"ts", now}, {"nonce", nonce}, {"mac", *mac}}}};
    texts.push_back(frame.dump());
  }
  // A device already paired with the secret: the check's steady state.
  const std::optional<gw::PairingSecret> pairing = gw::PairingSecret{secret, now, now + 3'600'000, now};
  const std::string key = *base64url_decode_nopad(secret);
  double check_s = 0, parse_s = 0, signed_s = 0;
  std::size_t refused = 0;
  for (auto _ : st) {
    gw::FrameAuthenticator auth;
    auto t0 = Clock::now();
    for (const auto& t : texts) {
      auto raw = parse_json_strict(t);
      if (!raw || !auth.check(*raw, pairing, now)) ++refused;
    }
    check_s += std::chrono::duration<double>(Clock::now() - t0).count();
    t0 = Clock::now();
    for (const auto& t : texts) benchmark::DoNotOptimize(parse_json_strict(t));
    parse_s += std::chrono::duration<double>(Clock::now() - t0).count();
    t0 = Clock::now();
    for (const auto& t : texts) {
      auto raw = parse_json_strict(t);
      const auto& auth = (*raw)["auth"];
      std::string text = (*raw)["type"].get_ref<const std::string&>();
      text.append("\n").append((*raw)["id"].get_ref<const std::string&>()).append("\n");
      text.append(std::to_string(auth["ts"].get<std::int64_t>())).append("\n");
      text.append(auth["nonce"].get_ref<const std::string&>()).append("\n").append((*raw)["payload"].dump());
      unsigned char tag[EVP_MAX_MD_SIZE];
      unsigned int len = 0;
      HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(text.data()),
           text.size(), tag, &len);
      if (!constant_time_equals(to_hex(std::string_view(reinterpret_cast<const char*>(tag), len)),
                                auth["mac"].get_ref<const std::string&>()))
        ++refused;
    }
    signed_s += std::chrono::duration<double>(Clock::now() - t0).count();
  }
  if (refused) st.SkipWithError("a signed frame was refused");
  const double n = static_cast<double>(st.iterations()) * static_cast<double>(kFrames);
  st.counters["check_us"] = check_s / n * 1e6;
  st.counters["bare_parse_us"] = parse_s / n * 1e6;
  st.counters["bare_signature_check_us"] = signed_s / n * 1e6;
}
BENCHMARK(BM_GatewayFrameCheckAgainstBareParse)->Unit(benchmark::kMillisecond)->MinTime(1.0);

constexpr int kHistory = 100'000;
constexpr const char* kSession = "long-session";
constexpr const char* kBarePage =
    "SELECT role, content, created_at FROM messages WHERE session_id = ?1 AND "
    "julianday(created_at) < julianday(?2) ORDER BY julianday(created_at) DESC, rowid DESC LIMIT 51";

void BM_GatewayHistoryPageOf100kAgainstBareSelect(benchmark::State& st) {
  static Runtime rt;
  bench::BenchDatabase data(rt, "corvane-gateway-history-bench");
  sqlite3* bare = data.open_bare(SQLITE_OPEN_READWRITE, "PRAGMA journal_mode=WAL;");
  sqlite3_exec(bare, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_exec(bare, (std::string("INSERT INTO sessions (id, title) VALUES ('") + kSession + "', 't')").c_str(), nullptr,
               nullptr, nullptr);
  sqlite3_stmt* ins = nullptr;
  sqlite3_prepare_v2(bare, "INSERT INTO messages (id, session_id, role, content, created_at) VALUES (?1, ?2, ?3, ?4, ?5)",
                     -1, &ins, nullptr);
  for (int i = 0; i < kHistory; ++i) {
    char at[40];
    // Both stored forms, one second apart.
    const int s = i;
    if (i % 2)
      std::snprintf(at, sizeof at, "2026-%02d-%02dT%02d:%02d:%02d+00:00", 1 + s / 2592000, 1 + (s / 86400) % 30,
                    (s / 3600) % 24, (s / 60) % 60, s % 60);
    else
      std::snprintf(at, sizeof at, "2026-%02d-%02d %02d:%02d:%02d", 1 + s / 2592000, 1 + (s / 86400) % 30, (s / 3600) % 24,
                    (s / 60) % 60, s % 60);
    const std::string id = "m" + std::to_string(i);
    const std::string content = "message " + std::to_string(i) + " " + std::string(120, 'x');
    sqlite3_bind_text(ins, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(ins, 2, kSession, -1, SQLITE_STATIC);
    sqlite3_bind_text(ins, 3, i % 2 ? "assistant" : "user", -1, SQLITE_STATIC);
    sqlite3_bind_text(ins, 4, content.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(ins, 5, at, -1, SQLITE_TRANSIENT);
    if (sqlite3_step(ins) != SQLITE_DONE) return st.SkipWithError(sqlite3_errmsg(bare));
    sqlite3_reset(ins);
  }
  sqlite3_finalize(ins);
  sqlite3_exec(bare, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_exec(bare, "ANALYZE", nullptr, nullptr, nullptr);

  // A page in the middle of the history: 50 messages before mid-March.
  const std::int64_t before_ms = 1773532800000;  // 2026-03-15 00:00:00 UTC
  const std::string bound = "2026-03-15 00:00:00.000";
  sqlite3_stmt* page_stmt = nullptr;
  sqlite3_prepare_v2(bare, kBarePage, -1, &page_stmt, nullptr);
  // The same statement, prepared once on the database thread's connection.
  sqlite3_stmt* on_thread_stmt = nullptr;
  auto bare_on_thread = [&](services::db::Connection& c) -> Result<int> {
    if (!on_thread_stmt) sqlite3_prepare_v3(c.raw(), kBarePage, -1, SQLITE_PREPARE_PERSISTENT, &on_thread_stmt, nullptr);
    sqlite3_bind_text(on_thread_stmt, 1, kSession, -1, SQLITE_STATIC);
    sqlite3_bind_text(on_thread_stmt, 2, bound.c_str(), -1, SQLITE_STATIC);
    int rows = 0;
    std::vector<std::string> cells;
    cells.reserve(51 * 3);
    while (sqlite3_step(on_thread_stmt) == SQLITE_ROW) {
      for (int c = 0; c < 3; ++c)
        cells.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(on_thread_stmt, c)),
                           static_cast<std::size_t>(sqlite3_column_bytes(on_thread_stmt, c)));
      ++rows;
    }
    sqlite3_reset(on_thread_stmt);
    benchmark::DoNotOptimize(cells.data());
    return rows;
  };
  double product_s = 0, bare_s = 0, on_thread_s = 0;
  for (auto _ : st) {
    auto t0 = Clock::now();
    auto on_thread = rt.block_on(data.db()->run(bare_on_thread));
    on_thread_s += std::chrono::duration<double>(Clock::now() - t0).count();
    if (!on_thread || *on_thread != 51) return st.SkipWithError("bare page on the database thread");
    t0 = Clock::now();
    auto page = rt.block_on(data.db()->load_message_history_page(kSession, 50, before_ms));
    product_s += std::chrono::duration<double>(Clock::now() - t0).count();
    if (!page || (*page)["messages"].size() != 50 || (*page)["has_more"] != true) return st.SkipWithError("page");
    t0 = Clock::now();
    sqlite3_bind_text(page_stmt, 1, kSession, -1, SQLITE_STATIC);
    sqlite3_bind_text(page_stmt, 2, bound.c_str(), -1, SQLITE_STATIC);
    int rows = 0;
    while (sqlite3_step(page_stmt) == SQLITE_ROW) {
      for (int c = 0; c < 3; ++c) benchmark::DoNotOptimize(sqlite3_column_text(page_stmt, c));
      ++rows;
    }
    sqlite3_reset(page_stmt);
    bare_s += std::chrono::duration<double>(Clock::now() - t0).count();
    if (rows != 51) return st.SkipWithError("bare page");
  }
  sqlite3_finalize(page_stmt);
  (void)rt.block_on(data.db()->run([&](services::db::Connection&) -> Result<int> {
    sqlite3_finalize(on_thread_stmt);
    return 0;
  }));
  const double n = static_cast<double>(st.iterations());
  st.counters["page_ms"] = product_s / n * 1e3;
  st.counters["bare_select_ms"] = bare_s / n * 1e3;
  st.counters["bare_select_on_db_thread_ms"] = on_thread_s / n * 1e3;
}
BENCHMARK(BM_GatewayHistoryPageOf100kAgainstBareSelect)->Unit(benchmark::kMillisecond)->MinTime(1.0);

}  // namespace

}  // namespace gateway_bench
