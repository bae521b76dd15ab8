/*
 * Runs the relay connection as three nested loops. run_gateway_client waits until remote access is
 * on, serve takes the owner lock and the device identifier once and then goes round connect,
 * session and back-off, and the session loop waits on stop, socket, queue and timer together. The
 * lock retry, the opening, the session and the back-off are each raced against the shutdown and
 * access watches, and the Stop that results is handed up: access_off leads back to waiting,
 * another value ends the task. The service's status record and the window's status event are
 * updated side by side, so a new state needs both.
 */
#include "chat/gateway/client.h"

#include "chat/gateway/log.h"
#include "core/event_sink.h"
#include "core/select.h"
#include "core/timer.h"
#include "platform/file_lock.h"
#include "platform/websocket_client.h"
#include "services/db/account_store.h"
#include "services/db/database.h"
#include "services/diagnostics/diagnostic_records.h"
#include "services/diagnostics/operation_records.h"
#include "services/gateway/frames.h"
#include "services/gateway/gateway_secrets.h"
#include "services/gateway/gateway_settings.h"
#include "services/redaction/redactor.h"

namespace corvane::chat::gateway {
namespace {

namespace gw = services::gateway;
using namespace std::chrono_literals;
using nlohmann::json;

constexpr std::string_view kSource = "gateway";

// Why a connection's life ended.
enum class Stop { none, shutdown, access_off, queue_closed };

void emit_status(const GatewayClientDeps& d, const json& payload) {
  if (d.events) d.events->emit(gw::kGatewayStatusEvent, payload);
}

// The payload goes through its text form to become the plain json that the overload above emits.
void emit_status(const GatewayClientDeps& d, bool connected, bool disconnected, std::optional<std::uint64_t> s) {
  emit_status(d, json::parse(gw::gateway_status_payload(connected, disconnected, s).dump()));
}

// A time limit looked up by name, with dflt standing in when no Timeouts object was given.
Duration named(const GatewayClientDeps& d, std::string_view name, Duration dflt) {
  return d.timeouts ? d.timeouts->get(name, dflt) : dflt;
}

// The access switch as one life of the connection sees it: that life ends at the first switch-off
// after it began, even when the switch is back on by the time the task looks.
struct AccessWatch {
  WatchReceiver<gw::RemoteAccessSwitch> rx;
  // The count of switch-offs when this life began. Comparing it catches an off and on that both
  // happened between two looks: with 3 stored here and the switch now on with 4, ended() is true
  // although `on` is.
  std::uint64_t offs = 0;

  bool ended() const {
    const gw::RemoteAccessSwitch now = rx.borrow().value;
    return !now.on || now.offs != offs;
  }
};

// Shutdown is looked at first, so when both hold the connection takes the exit path with its
// shorter farewell.
Stop stop_of(const WatchReceiver<bool>& shutdown, const AccessWatch& access) {
  if (shutdown.borrow().value) return Stop::shutdown;
  if (access.ended()) return Stop::access_off;
  return Stop::none;
}

// Ends when remote access is switched off (or its switch is gone).
Task<void> until_access_off(AccessWatch access) {
  for (;;) {
    // Looked at before the first wait as well, so a switch-off that came before this call is not
    // missed.
    if (access.ended()) co_return;
    if (!co_await access.rx.changed()) co_return;
  }
}

// The reconnect wait, given up at shutdown and when access is turned off.
Task<Stop> wait_or_stop(const GatewayClientDeps& d, gw::Nanos delay, WatchReceiver<bool> shutdown,
                        AccessWatch access) {
  // The left side yields true once the whole delay has passed and false when shutdown cut it
  // short.
  auto r = co_await select_biased(gw::wait_before_reconnect(delay, shutdown, d.sleeper), until_access_off(access));
  // Access going off may win the race while shutdown is set too; shutdown is then reported,
  // because access_off would send the task back to waiting for the switch.
  if (r.index() == 1) co_return shutdown.borrow().value ? Stop::shutdown : Stop::access_off;
  co_return std::get<0>(r) ? Stop::none : Stop::shutdown;
}

// Ends at the first change of either watch that stops the connection.
Task<Stop> until_stop(WatchReceiver<bool> shutdown, AccessWatch access) {
  for (;;) {
    // The values are checked before each wait, so a stop that is already set ends this at once,
    // and a change that stops nothing goes round again. A watch whose sender is gone counts as a
    // stop, since it can report nothing more. Stop::none is therefore never returned.
    if (Stop s = stop_of(shutdown, access); s != Stop::none) co_return s;
    auto r = co_await select_biased(shutdown.changed(), access.rx.changed());
    if (r.index() == 0 && !std::get<0>(r)) co_return Stop::shutdown;
    if (r.index() == 1 && !std::get<1>(r)) co_return Stop::access_off;
  }
}

// elapsedMs runs from the start of the attempt, so the record of a lost connection includes the
// time it was up.
json attempt_context(const std::string& device_id, std::uint32_t retry_count, TimePoint started) {
  return json{{"deviceId", device_id},
              {"retryCount", retry_count},
              {"elapsedMs", whole_ms(SteadyClock::now() - started)}};
}

// With code 1000 and reason "bye" this gives "code=Some(1000), reason=bye"; without a code it
// gives "code=None, reason=" and drops any reason. The reason is the peer's text, hence the
// redaction.
std::string close_text(const platform::WebSocketIncoming& m) {
  std::string code = m.close_code ? "Some(" + std::to_string(*m.close_code) + ")" : "None";
  std::string reason = m.close_code ? services::redact_diagnostic_text(m.close_reason) : "";
  return "connection closed: code=" + code + ", reason=" + reason;
}

// The "offline" frame, then the close frame; the relay's answer to it is awaited for at most
// `close_wait`. At exit that is only the moment the frame needs to leave: a relay that does not
// answer must not hold the exit.
Task<void> say_offline(platform::WebSocketClient& ws, Duration close_wait) {
  // The order matters: WebSocket allows no data frame after the close frame. A failed write does
  // not skip the close.
  Status sent = co_await ws.write_text(gw::GatewayMessage::status("offline").to_text());
  (void)sent;
  (void)co_await timeout(close_wait, ws.close(1000));
}

// The close frame without the offline status, for a connection that is already lost or whose queue
// has ended.
Task<Status> close_quietly(platform::WebSocketClient& ws) { co_return co_await ws.close(1000); }

// One life of the connection while access is on, from the owner lock to a stop.
Task<Stop> serve(const GatewayClientDeps& d, Receiver<json>& outbound, WatchReceiver<bool> shutdown,
                 AccessWatch access) {
  // d and outbound are references held across suspensions. They live in the frame of
  // run_gateway_client, which awaits this coroutine to its end.
  auto& service = *d.service;
  // 2. The owner lock, retried while another process holds it.
  std::optional<platform::FileLock> owner;
  for (;;) {
    if (Stop s = stop_of(shutdown, access); s != Stop::none) co_return s;
    auto locked = platform::FileLock::try_acquire(d.data_dir / kOwnerLockFile);
    // Two outcomes must be kept apart: an error means the lock could not be tried, and an empty
    // value means somebody else holds it. Only the second is retried. The first returns
    // Stop::shutdown, which ends the whole task and not just this life; a failed device identifier
    // below does the same.
    if (!locked) {
      services::record_operation_error({}, kSource, "owner_lock", locked.error().text());
      co_return Stop::shutdown;
    }
    if (*locked) {
      owner = std::move(*locked);
      break;
    }
    service.update_status([](gw::GatewayStatusRecord& r) { r.last_error = std::string(gw::kOwnedByAnotherProcess); });
    // The window is told 10 seconds, while the real wait is the interval on the next line; whoever
    // changes one should look at the other.
    emit_status(d, false, true, 10);
    Stop s = co_await wait_or_stop(d, named(d, "gateway.owner_retry", gw::owner_retry_interval()), shutdown, access);
    if (s != Stop::none) co_return s;
  }

  // 3. The device identifier, once per life.
  auto identity = co_await d.db->ensure_device_identity();
  if (!identity) {
    services::record_operation_error({}, kSource, "load_device", identity.error().text());
    gateway_log("Failed to get device_id: " + identity.error().text());
    co_return Stop::shutdown;
  }
  const std::string device_id = identity->install_id;

  // 4.
  std::uint32_t counter = 0;
  // Neither connected nor disconnected, with no seconds to wait: the first attempt starts now.
  emit_status(d, false, false, 0);
  for (;;) {
    if (Stop s = stop_of(shutdown, access); s != Stop::none) co_return s;
    gateway_log("Connecting...");
    const TimePoint started = SteadyClock::now();
    // Read before the attempt, so its records carry the number of failures that came before it.
    const std::uint32_t retry_count = service.status().failed_attempts;
    // Stays zero when the attempt never connects; the back-off is computed from it.
    gw::Nanos lifetime{0};
    std::optional<gw::Nanos> retry_after;

    // 5.
    std::unique_ptr<platform::WebSocketClient> ws;
    std::optional<std::string> failure;
    auto base = gw::gateway_ws_base_url();
    Result<std::string> url = base ? gw::gateway_connection_url(*base, device_id) : Result<std::string>(base.error());
    // Starts as an error and is replaced only by a loaded relay key. A failed load turns url into
    // that error, so `*key` below is reached only when the key is there.
    Result<std::string> key = Error::plain("");
    if (url) {
      auto relay_key = co_await gw::ensure_relay_key(d.db);
      if (relay_key) {
        key = std::move(*relay_key);
      } else {
        url = std::move(relay_key).error();
      }
    }
    bool abandoned = false;
    // An unusable address (or relay key) is no lost connection: the record says what is wrong.
    std::optional<std::string> unusable;
    if (!url) {
      failure = url.error().text();
      unusable = services::redact_diagnostic_text(*failure);
    } else {
      platform::WebSocketOptions o;
      o.open_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(named(d, "gateway.connect", 20s));
      o.idle_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(named(d, "gateway.idle", 90s));
      o.headers.emplace_back("Authorization", "Bearer " + *key);
      o.ca_file = d.ca_file;
      // The opening is listed first, so one that completes together with a stop is kept. The
      // session loop then meets the stop and still says "offline".
      auto r = co_await select_biased(platform::WebSocketClient::open(*url, std::move(o)), until_stop(shutdown, access));
      if (r.index() == 1) {
        abandoned = true;
        if (Stop s = std::get<1>(r); s != Stop::none) co_return s;
      } else {
        auto opened = std::get<0>(std::move(r));
        if (auto* e = std::get_if<platform::WebSocketOpenError>(&opened)) {
          // A relay that refuses the opening may name its own delay, which goes into the back-off
          // below.
          retry_after = gw::retry_after_from_response({e->http_status, e->retry_after}, std::chrono::system_clock::now());
          failure = services::redact_diagnostic_text(e->text);
        } else {
          ws = std::move(std::get<0>(opened));
        }
      }
    }
    if (failure) {
      services::record_operation_error({}, kSource, "connect", *failure, attempt_context(device_id, retry_count, started));
      gateway_log("Connect failed: " + *failure);
    }

    if (ws) {
      // 6.
      gateway_log("Connected");
      // failed_attempts is left as it was; it is rewritten from counter only after this connection
      // ends.
      service.update_status([](gw::GatewayStatusRecord& r) {
        r.connected = true;
        r.last_error.reset();
        r.retry_in.reset();
      });
      emit_status(d, true, false, std::nullopt);
      const TimePoint connected_at = SteadyClock::now();
      // Ticks missed while a frame is being handled are skipped, not sent in a burst afterwards.
      Interval ticks(named(d, "gateway.status_period", 30s), MissedTickPolicy::Skip);
      std::string lost;
      for (bool open = true; open;) {
        // All four waits are built anew each round, so read, recv and tick must lose nothing when
        // another one wins. The fair choice keeps a busy socket or queue from starving the others.
        auto r = co_await select_fair(until_stop(shutdown, access), ws->read(), outbound.recv(), ticks.tick());
        switch (r.index()) {
          case 0: {
            const Stop s = std::get<0>(r);
            if (s == Stop::shutdown) {
              (void)co_await timeout(named(d, "gateway.exit_offline", 500ms),
                                     say_offline(*ws, named(d, "gateway.exit_close", 100ms)));
            } else {
              // By default a switch-off allows 2 s for the whole farewell, while an exit allows
              // 500 ms, of which at most 100 ms go to the relay's close answer.
              const Duration limit = named(d, "gateway.offline", 2s);
              (void)co_await timeout(limit, say_offline(*ws, limit));
            }
            co_return s;
          }
          case 1: {
            auto incoming = std::get<1>(std::move(r));
            if (!incoming) {
              gateway_log("Read error: " + services::redact_diagnostic_text(incoming.error().text()));
              lost = incoming.error().text();
              open = false;
              break;
            }
            using Kind = platform::WebSocketIncoming::Kind;
            if (incoming->kind == Kind::text) {
              // While the handler runs this loop serves nothing else: no queue, no tick and no
              // stop.
              if (d.handle_text) co_await d.handle_text(std::move(incoming->data));
            } else if (incoming->kind == Kind::close) {
              lost = close_text(*incoming);
              open = false;
            } else if (incoming->kind == Kind::end) {
              lost = "connection closed";
              open = false;
            }
            break;
          }
          case 2: {
            auto frame = std::get<2>(std::move(r));
            // No frame means the queue is closed and drained. The task then ends for good, as
            // queue_closed is not access_off.
            if (!frame) {
              (void)co_await timeout(named(d, "gateway.offline", 2s), close_quietly(*ws));
              co_return Stop::queue_closed;
            }
            std::string text;
            try {
              // dump() throws on a string that is not valid UTF-8. The break below leaves the
              // switch and not the loop, so such a frame costs only itself.
              text = frame->dump();
            } catch (const std::exception&) {
              break;  // not writable: dropped
            }
            (void)co_await ws->write_text(std::move(text));
            break;
          }
          default: {
            gateway_log_counts(d.service.get());
            const bool busy = d.is_busy ? co_await d.is_busy() : false;
            (void)co_await ws->write_text(gw::GatewayMessage::status(busy ? "running" : "idle").to_text());
            break;
          }
        }
      }
      // 7.
      lifetime = std::chrono::duration_cast<gw::Nanos>(SteadyClock::now() - connected_at);
      (void)co_await timeout(named(d, "gateway.close", 2s), close_quietly(*ws));
      // The client is destroyed before the back-off, so no socket is held while waiting.
      ws.reset();
      const std::string text = services::redact_diagnostic_text(lost);
      services::record_operation_error({}, kSource, "connection_lost", text, attempt_context(device_id, retry_count, started));
      gateway_log("Connection lost: " + text + ", will reconnect");
    }
    (void)abandoned;

    // 8.
    const gw::Nanos delay = gw::next_reconnect_delay(counter, lifetime, retry_after, d.jitter);
    // Whole seconds are for the window and the status record; the wait itself uses the exact
    // delay.
    const std::uint64_t seconds = gw::whole_seconds_up(delay);
    auto record = service.update_status([&](gw::GatewayStatusRecord& r) {
      r.connected = false;
      r.failed_attempts = counter;
      // The detailed reason of an ordinary failure stays in the log and the records, and the
      // status carries only the general text.
      r.last_error = unusable ? *unusable : std::string(gw::kConnectionLost);
      r.retry_in = seconds;
    });
    // When the back-off leaves counter at 0, the window hears neither connected nor disconnected,
    // as before a first attempt.
    emit_status(d, false, record.failed_attempts != 0, seconds);
    const auto delay_ms = std::chrono::duration_cast<std::chrono::milliseconds>(delay).count();
    services::record_connection_diagnostic(
        "gateway_retry_scheduled", json{{"retryCount", record.failed_attempts}, {"retryDelayMs", delay_ms}});
    if (Stop s = co_await wait_or_stop(d, delay, shutdown, access); s != Stop::none) co_return s;
  }
}

}  // namespace

Task<void> run_gateway_client(GatewayClientDeps deps, Receiver<json> outbound) {
  auto shutdown = deps.service->subscribe_shutdown();
  auto access = deps.service->subscribe_remote_access();
  std::error_code ec;
  // Without a data folder there is no place for the owner lock, so no connection is ever tried.
  if (deps.data_dir.empty()) {
    services::record_operation_error({}, kSource, "owner_path", "application data folder is unknown");
    co_return;
  }
  for (;;) {
    // Off means off: no socket, no lock file, until the user turns access on.
    for (;;) {
      if (shutdown.borrow().value) co_return;
      if (access.borrow().value.on) break;
      auto r = co_await select_biased(shutdown.changed(), access.changed());
      if (r.index() == 0 && !std::get<0>(r)) co_return;
      if (r.index() == 1 && !std::get<1>(r)) co_return;
    }
    // The count is read here, so switch-offs from before this life do not end it.
    const Stop s = co_await serve(deps, outbound, shutdown, AccessWatch{access, access.borrow().value.offs});
    // Cleared however the life ended, so no stale connection, error or retry time stays in the
    // record.
    deps.service->update_status([](gw::GatewayStatusRecord& r) { r = gw::GatewayStatusRecord{}; });
    if (s != Stop::access_off) co_return;
    // No seconds are given, because no retry is scheduled until the switch is on again.
    emit_status(deps, false, true, std::nullopt);
  }
}

}  // namespace corvane::chat::gateway
