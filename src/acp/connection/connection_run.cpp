// The connection task: the launch, the session worker over the started agent, and what the
// end of the connection tells the window and the pool (see connection_task.h).
#include <boost/asio/this_coro.hpp>

#include "acp/connection/connection_task_impl.h"
#include "acp/ledger/pool_record.h"
#include "acp/ledger/pool.h"
#include "acp/events/emission.h"
#include "acp/events/tool_diagnostics.h"
#include "acp/protocol/client.h"
#include "acp/worker/support.h"
#include "core/runtime.h"
#include "runtime_lifecycle/readiness.h"
#include "services/diagnostics/operation_records.h"

namespace corvane::acp {

void ConnectionLauncher::Impl::emit(const LaunchServices& s, const Launch& l, events::AcpEvent event) {
  if (s.events) events::emit_next_acp_event(*s.events, l.state, l.shared->session_id, std::move(event));
}

// The launcher's neighbours for this connection. The end of a turn may free the session for a
// reload owed to it: the reload worker and the admissions waiting on the gate look again.
worker::WorkerNeighbours ConnectionLauncher::Impl::connection_neighbours(ConnectionLauncher& self) {
  worker::WorkerNeighbours neighbours = self.services_.neighbours;
  PoolNotificationsPtr notify = PoolRecord::of(*self.pool_).notifications();
  auto queue = std::move(neighbours.wake_queue);
  neighbours.wake_queue = [notify, queue] {
    if (queue) queue();
    notify->gate.signal();
  };
  neighbours.agent_cycle_ended = [notify] {
    notify->signal_queue();
    notify->gate.signal();
  };
  return neighbours;
}

worker::WorkerStartup ConnectionLauncher::Impl::worker_startup(Launch& l, StartedAgent& started) {
  worker::WorkerStartup st;
  const LaunchSelection& selection = started.selection;
  st.project_dir = l.project.project;
  if (started.decided && !started.decided->ok())
    st.history = started.decided->error();
  else
    st.history = started.prepared.history;
  st.history_forgotten = started.decided && started.decided->ok() && (*started.decided)->forgotten;
  // A key reaches the agent in its environment (agent_environment): the agent's credential
  // route would put it on its native program's command line. A keyless endpoint still takes it.
  if (selection.api_key.empty()) st.gateway_credentials = protocol::GatewayCredentials{selection.base_url, selection.api_key};
  st.session_meta = std::move(started.session_meta);
  st.cwd = started.prepared.cwd;
  st.mcp_servers = started.prepared.mcp_servers;
  st.additional_directories = started.prepared.additional_directories;
  st.views = started.prepared.views;
  st.runtime_meta = started.prepared.runtime_meta;
  st.resource_measurements = started.prepared.resource_measurements;
  st.model_override = selection.agent_model;
  st.generation = l.shared->generation;
  st.endpoint_protocol = selection.protocol;
  st.endpoint_models = selection.endpoint.models;
  rl::LifecycleHandle lifecycle = l.lifecycle;
  st.signal_readiness = [lifecycle](int node) -> Status {
    auto r = rl::signal_runtime_readiness(lifecycle, static_cast<std::uint8_t>(node));
    if (!r) return Error::plain(r.error().message);
    return {};
  };
  RuntimeProgress::Ptr progress = l.progress;
  ReadySender ready = l.ready;
  auto became_ready = l.became_ready;
  st.progress = [progress, ready, became_ready](std::string_view phase) {
    if (phase == "restoring") progress->transition(Phase::Restoring);
    if (phase == "ready") {
      progress->transition(Phase::Ready);
      became_ready->store(true);
      ready.set(true);
    }
  };
  st.progress_failed = [progress](std::string_view code) { progress->fail(std::string(code)); };
  return st;
}

Task<Status> ConnectionLauncher::Impl::start_agent_connection(std::shared_ptr<ConnectionLauncher> self, Launch& l) {
  const LaunchServices& s = self->services_;
  auto started = co_await launch_agent(*self, l);
  if (!started) co_return std::move(started).error();

  protocol::ClientOptions copts;
  copts.timeouts = s.timeouts;
  copts.wake = l.wake;
  worker::WorkerNeighbours neighbours = connection_neighbours(*self);
  auto handlers = worker::bind_connection_requests(
      neighbours, worker::ConnectionRequestSetup{l.shared->session_id, l.project.project, l.state, l.cells});
  // Started from this task, which goes on to run the session worker: the reader and the
  // worker that takes its inbox then share one strand, and each update stays on one thread.
  auto client = protocol::AcpClient::start(co_await boost::asio::this_coro::executor, started->process,
                                           std::move(handlers), copts);
  {
    std::lock_guard lock(l.shared->mu);
    l.shared->client = client;
  }

  worker::WorkerParams p;
  p.client = client;
  p.session_id = l.shared->session_id;
  p.shared = l.state;
  p.cells = l.cells;
  p.commands = std::move(l.commands);
  p.wake = l.wake;
  p.startup = worker_startup(l, *started);
  p.startup.host_tools = neighbours.host_tools;
  p.services.events = s.events;
  p.services.trace = s.trace;
  p.services.db = s.db;
  p.services.runs = s.runs;
  p.services.timeouts = s.timeouts;
  p.services.neighbours = std::move(neighbours);
  p.services.notification_seams = s.notification_seams;
  p.services.scanner = &events::diagnostics_result_scanner();
  auto result = co_await worker::run_conversation(std::move(p));
  client->close();
  if (!result) {
    // The raw failure: our own failures carry it as their data text.
    const auto& e = result.error();
    co_return Error::plain(e.data_text().value_or(e.message));
  }
  co_return Status{};
}

Task<void> ConnectionLauncher::Impl::run_connection_task(std::shared_ptr<ConnectionLauncher> self,
                                                         std::shared_ptr<Launch> l) {
  const LaunchServices& s = self->services_;
  auto result = co_await start_agent_connection(self, *l);
  const bool was_ready = l->became_ready->load();
  std::string error_text;
  if (!result) {
    // Before the agent was spawned there are no lines to add.
    error_text = with_stderr_tail(result.error().message, l->shared->stderr_lines.snapshot());
    if (!was_ready && l->progress->phase() != Phase::Failed) {
      l->progress->fail(classify_startup_error(error_text, with_diagnostic_log(kStartupFailedDefault)));
    }
  }
  l->ready.release();
  services::record_connection_exit(l->context, !result.ok());
  if (!result) {
    report_failure(s, *l, error_text, was_ready);
  } else if (l->cells->turn_active.load()) {
    connection_log()->warn("ACP connection exited while prompting was active, notifying frontend");
    emit(s, *l, events::AcpEvent::error(std::string(kConnectionClosedUnexpectedly)));
    emit(s, *l, events::AcpEvent::status_changed("disconnected"));
  }
  if (s.runtime) {
    spawn_detached(s.runtime->executor(),
                   auto_clean_instance_task(l->launcher, l->shared->session_id, l->shared->instance_id));
  }
}

// A connection that ended in failure: readiness fails while it was still starting, and the
// window gets the error (classified unless it says what to fix) and "disconnected".
void ConnectionLauncher::Impl::report_failure(const LaunchServices& s, const Launch& l, const std::string& error_text,
                                              bool was_ready) {
  if (l.lifecycle.scope && l.lifecycle.scope->state() == rl::LifecycleState::Loading) {
    (void)rl::signal_runtime_readiness_failure(
        l.lifecycle, 3, rl::lifecycle_error(kStartupFailedCode, std::string(kStartupFailedSummary)));
  }
  connection_log()->error("ACP connection error error={}", error_text);
  std::string window = error_text;
  const bool keep = worker::is_billing_error(error_text) ||
                    error_text.find("ACP_HISTORY_UNAVAILABLE") != std::string::npos ||
                    error_text.find("ACP_HISTORY_RESTORE_UNSUPPORTED") != std::string::npos || was_ready;
  if (!keep) window = classify_startup_error(error_text, with_diagnostic_log(kStartupFailedWindow));
  // The agent's own not-found and credential refusals say what to fix: show them as they are.
  if (error_text.rfind("ACP_AGENT_NOT_FOUND", 0) == 0 || error_text.rfind("MODEL_SELECTION_FAILED", 0) == 0 ||
      error_text.rfind("API_KEY_UNREADABLE", 0) == 0 || error_text.rfind("ACP_STARTUP_FAILED: ", 0) == 0)
    window = error_text;
  emit(s, l, events::AcpEvent::error(window));
  emit(s, l, events::AcpEvent::status_changed("disconnected"));
}

}  // namespace corvane::acp
