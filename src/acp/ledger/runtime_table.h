// The pool's runtime table: the pooled runtime of each chat session (at most one) with the
// order of use, and what the session's next runtime is chosen and started by: its endpoint and
// model selection, its project folder and the capability set it was prepared with.
//
// RuntimeControl and AcpRuntimeHandle are what a pooled runtime is to the rest of the
// application; the table only stores and hands them out. It is a section of the pool record
// (pool.h) and, like the record, is used only by the holder of the pool lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "acp/events/shared_state.h"
#include "acp/ledger/preparations.h"
#include "core/channel.h"
#include "core/error.h"
#include "core/task.h"
#include "core/timeouts.h"
#include "services/endpoints/context_capacity.h"
#include "services/run_store/execution_pool.h"

namespace corvane::acp {

inline constexpr const char* kModeUnsupported = "MODE_SWITCH_FAILED: 当前运行时不支持切换权限模式";

// The command side of a live runtime's session worker, as the pool hands it out. Built by the
// session worker; the pool only forwards to it.
class RuntimeControl {
 public:
  virtual ~RuntimeControl() = default;
  // Sends the model switch through the worker's command channel and awaits its answer:
  // "Failed to send set_model: " + cause, "Model switch acknowledgement lost: " + cause, or the
  // worker's own answer.
  virtual Task<Status> set_model(std::string model_id) = 0;
  // Sends the agent's permission mode through the worker and awaits its answer; a runtime
  // without a worker has no mode to switch.
  virtual Task<Status> set_mode(std::string mode_id) {
    (void)mode_id;
    co_return Error::from_text(kModeUnsupported);
  }
  // The worker's context channel (inspect / capacity check).
  virtual services::endpoints::ContextChannel* context_channel() = 0;
  // The ACP session id the worker created or loaded; empty before that.
  virtual Task<std::string> read_agent_session_id() = 0;
  // The worker still accepts commands (its channel is open).
  virtual bool accepts_commands() const = 0;
  // Hands the user's answer to a pending permission or question to the worker and awaits the
  // result; a runtime without a worker has no permissions.
  virtual Task<Status> respond_permission(std::string request_id, std::string option_id,
                                          std::optional<nlohmann::json> answers) {
    (void)request_id;
    (void)option_id;
    (void)answers;
    co_return Error::plain("Mock connection does not support permissions");
  }
  // The stop that never waits: queues the stop command when the channel has room now, then
  // sets the cancel flag; "RUN_STOP_NOT_ENQUEUED: ..." (flag unchanged) when it is full or
  // closed.
  virtual Status try_send_stop() = 0;
  // The stop that waits for room: sets the cancel flag at once, then queues the stop command;
  // "Failed to stop: channel closed" when the worker has ended.
  virtual Task<Status> send_stop() = 0;
  // Hands a prompt to the worker's command channel and returns once it is queued (the turn
  // runs in the worker): worker::prompt_not_dispatched() when the worker no longer takes
  // commands, "Already streaming" during a turn. A runtime without an agent refuses.
  virtual Task<Status> send_prompt(std::string text, std::optional<nlohmann::json> blocks,
                                   std::optional<services::run_store::RunEventContext> run_context,
                                   std::optional<std::string> input_id);
  // A remote device's prompt: the same hand-off, its turn marked as the gateway's (origin 2),
  // with no blocks, run or input. A runtime without an agent refuses.
  virtual Task<Status> send_gateway_prompt(std::string text);
  // Steering into the running turn (the worker's checks): nothing when an input may go in now,
  // else "STEER_UNSUPPORTED: ..." or "STEER_RUN_ENDED: ..."; probe_steering asks only whether the
  // runtime is ready and takes steering at all. A runtime without an agent takes none.
  virtual std::optional<std::string> check_steering() const;
  virtual bool probe_steering() const { return false; }
  // Hands the input to the worker's command channel: check_steering's refusal, or the closed
  // channel's error.
  virtual Task<Status> send_steer(std::string run_id, std::string input_id);
  // Hands a native compaction (its maintenance record's operation id and the command text) to
  // the worker as a turn: "COMPACTION_UNSUPPORTED: ..." without native compaction (and without
  // an agent), "Already streaming" during a turn, the closed channel's error.
  virtual Task<Status> start_native_compaction(std::string operation_id, std::string prompt);
  // The process group the agent runs in, once it has been spawned; none before and without an
  // agent.
  virtual std::optional<services::run_store::UnixProcessGroup> process_group() const { return std::nullopt; }
  // The agent session id published so far, read without waiting; empty before that and
  // without an agent.
  virtual std::string published_agent_session_id() const { return {}; }
  // The connection's shared state (its latest context usage report, the wake-up of its
  // compaction records); none without an agent.
  virtual const events::AcpSharedState* shared_state() const { return nullptr; }
};

struct AcpRuntimeHandle {
  enum class Kind { live, mock };
  Kind kind = Kind::live;
  std::uint64_t instance_id = 0;
  std::uint64_t generation = 0;
  // True while a turn runs on the runtime; set by the worker (or the mock).
  std::shared_ptr<std::atomic<bool>> turn_active = std::make_shared<std::atomic<bool>>(false);
  // True while that turn is the agent's own model cycle between prompts (set by the worker).
  std::shared_ptr<std::atomic<bool>> agent_cycle = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> native_compaction = std::make_shared<std::atomic<bool>>(false);
  // Live: false until the runtime is ready; closed when the worker ends.
  std::optional<WatchReceiver<bool>> ready;
  // Live: the session worker's command sender (a seam the worker fills).
  std::shared_ptr<RuntimeControl> control;
  // The runtime's instance scope, standing for "this instance" wherever a run is bound to it.
  // Filled by the lifecycle work.
  std::shared_ptr<services::run_store::OwnerScope> instance_scope;
  // Aborts the connection task; empty when none is installed. Filled by the lifecycle work.
  std::function<void()> abort_task;
  // Disposes the runtime's scope once it has left the pool. Filled by the lifecycle work.
  std::function<Task<void>()> dispose;
  std::optional<std::string> history_id;
  // The fingerprint of the expert view the runtime was launched on; none for a runtime without
  // one. Set at launch from the prepared expert, never read back from a folder name.
  std::optional<std::string> expert_view_key;
  // Disposes the instance scope (joining a disposal already under way) and answers whether the
  // runtime is verified gone: the first cleanup failure as "CODE: summary". Filled by the
  // launcher; absent: nothing to wait for.
  std::function<Task<Status>()> verified_exit;
  // Live: its connection task has not ended; mock: its scope is open. Absent: alive.
  std::function<bool()> alive;

  // The agent's context facts (corvane/inspect_context through the session worker), bounded by
  // the reply deadline of `timeouts`; endpoints::kNeedsRealBudget for a mock runtime or one that
  // is not running. The returned task keeps the runtime's command side alive while it exists.
  Task<Result<services::endpoints::NativeContextFacts>> inspect_context(
      std::shared_ptr<const Timeouts> timeouts) const;

  bool is_alive() const { return !alive || alive(); }
  bool turn() const { return turn_active && turn_active->load(); }
  bool in_agent_cycle() const { return agent_cycle && agent_cycle->load(); }
  // Mock: always ready. Live: the readiness watch's value (false without one).
  bool is_ready() const;
  bool native_compaction_supported() const;
  // Live: the worker accepts commands; mock: its scope is open (here: always).
  bool accepts_control() const;
};
using AcpRuntimeHandlePtr = std::shared_ptr<AcpRuntimeHandle>;

// A runtime that has left the pool and is shutting down: the number it was released under (its
// instance id for an eviction, the switch number for a reload) and its verified exit.
struct ReleasedInstance {
  std::uint64_t number = 0;
  std::function<Task<Status>()> verified_exit;
  static ReleasedInstance from_handle(const AcpRuntimeHandle& handle, std::uint64_t number);
};

class RuntimeTable {
 public:
  // Told, by the holder of the pool lock, of every runtime that leaves the table (closed,
  // evicted, switched for a reload, retired, removed at exit): the session and its instance.
  // It must not wait and must not touch the pool.
  using RemovedObserver = std::function<void(const std::string& session, std::uint64_t instance_id)>;
  void set_removed_observer(RemovedObserver observer) { removed_observer_ = std::move(observer); }

  // ---- runtimes ----
  const AcpRuntimeHandle* entry(const std::string& session) const;
  AcpRuntimeHandlePtr handle(const std::string& session) const;
  bool has(const std::string& session) const { return runtimes_.count(session) != 0; }
  std::size_t size() const { return runtimes_.size(); }
  std::vector<std::string> sessions() const;
  const std::unordered_map<std::string, AcpRuntimeHandlePtr>& runtimes() const { return runtimes_; }
  // Stores the runtime and touches the session; false (nothing stored) when it has one.
  bool put(const std::string& session, AcpRuntimeHandlePtr handle);
  // Takes the session's runtime out of the table and the order of use; none without one.
  AcpRuntimeHandlePtr take(const std::string& session);
  // The same, only when the runtime is this instance.
  AcpRuntimeHandlePtr take_instance(const std::string& session, std::uint64_t instance_id);
  // Least recently used first.
  const std::deque<std::string>& recency() const { return recency_; }
  void touch(const std::string& session);
  void forget_use(const std::string& session);

  // ---- what the next runtime is chosen and started by ----
  std::optional<std::string> endpoint(const std::string& session) const;
  std::optional<std::string> model(const std::string& session) const;
  void set_endpoint(const std::string& session, const std::string& endpoint_id) { endpoints_[session] = endpoint_id; }
  void set_model(const std::string& session, const std::string& model_id) { models_[session] = model_id; }
  std::optional<ProjectPath> project_path(const std::string& session) const;
  void set_project_path(const std::string& session, ProjectPath path) { project_paths_[session] = std::move(path); }
  void forget_project_path(const std::string& session) { project_paths_.erase(session); }
  const std::set<std::string>* capability_set(const std::string& session) const;
  void set_capability_set(const std::string& session, std::set<std::string> ids) {
    capability_sets_[session] = std::move(ids);
  }
  void forget_capability_set(const std::string& session) { capability_sets_.erase(session); }

 private:
  std::unordered_map<std::string, AcpRuntimeHandlePtr> runtimes_;
  RemovedObserver removed_observer_;
  std::deque<std::string> recency_;
  std::unordered_map<std::string, ProjectPath> project_paths_;
  std::unordered_map<std::string, std::string> endpoints_;
  std::unordered_map<std::string, std::string> models_;
  std::unordered_map<std::string, std::set<std::string>> capability_sets_;
};

}  // namespace corvane::acp
