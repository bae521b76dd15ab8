// The runtime table of the pool, and the defaults of a pooled runtime's command side.
#include "acp/ledger/runtime_table.h"

#include <algorithm>

#include "acp/worker/commands.h"

namespace corvane::acp {

// The refusal is the result of the returned task, so a caller sees it on awaiting, the same way as
// a worker's own refusal.
Task<Status> RuntimeControl::send_prompt(std::string, std::optional<nlohmann::json>,
                                         std::optional<services::run_store::RunEventContext>,
                                         std::optional<std::string>) {
  co_return Error::plain("this runtime takes no prompts");
}

Task<Status> RuntimeControl::send_gateway_prompt(std::string) {
  co_return Error::plain("this runtime takes no prompts");
}

// Any text means refusal and an empty optional means steering may go ahead, so the default must
// return text.
std::optional<std::string> RuntimeControl::check_steering() const { return std::string(worker::kSteerUnsupported); }

Task<Status> RuntimeControl::send_steer(std::string, std::string) {
  co_return Error::from_text(worker::kSteerUnsupported);
}

Task<Status> RuntimeControl::start_native_compaction(std::string, std::string) {
  co_return Error::from_text(worker::kCompactionUnsupported);
}

// Reads the watch's current value without waiting. A live handle whose watch was never set counts
// as not ready.
bool AcpRuntimeHandle::is_ready() const {
  if (kind == Kind::mock) return true;
  return ready && ready->borrow().value;
}

// The mock is ruled out first because is_ready answers true for it.
bool AcpRuntimeHandle::native_compaction_supported() const {
  if (kind == Kind::mock) return false;
  return is_ready() && native_compaction && native_compaction->load();
}

bool AcpRuntimeHandle::accepts_control() const {
  if (kind == Kind::mock) return true;
  return control && control->accepts_commands();
}

namespace {

// Holds the command side for as long as the inspection runs, so the worker's channel the
// request goes through outlives it even when the pool lets go of the runtime meanwhile.
Task<Result<services::endpoints::NativeContextFacts>> inspect_through(std::shared_ptr<RuntimeControl> control,
                                                                      std::shared_ptr<const Timeouts> timeouts) {
  // Static so that the reference passed on stays valid while the awaiting task is suspended.
  // Timeouts given by the caller are kept alive by the shared pointer in the coroutine's own
  // parameters.
  static const Timeouts kDefaults;
  co_return co_await services::endpoints::request_native_facts(control ? control->context_channel() : nullptr,
                                                               timeouts ? *timeouts : kDefaults);
}

}  // namespace

Task<Result<services::endpoints::NativeContextFacts>> AcpRuntimeHandle::inspect_context(
    std::shared_ptr<const Timeouts> timeouts) const {
  // Only a running agent has native facts to tell; anything else has no budget to measure.
  const bool running = kind == Kind::live && is_alive() && control && control->accepts_commands();
  // This is an ordinary function that returns a task, not a coroutine: whether the agent runs is
  // judged at the call, not when the task is awaited, and the task does not refer back to the
  // handle. A runtime that is not running leads to a null channel.
  return inspect_through(running ? control : nullptr, std::move(timeouts));
}

// ---- the table -----------------------------------------------------------------------------------

const AcpRuntimeHandle* RuntimeTable::entry(const std::string& session) const {
  // Gives a borrowed pointer that shares no ownership. Whoever needs the runtime after leaving the
  // lock takes handle() instead.
  auto it = runtimes_.find(session);
  return it == runtimes_.end() ? nullptr : it->second.get();
}

AcpRuntimeHandlePtr RuntimeTable::handle(const std::string& session) const {
  auto it = runtimes_.find(session);
  return it == runtimes_.end() ? nullptr : it->second;
}

std::vector<std::string> RuntimeTable::sessions() const {
  std::vector<std::string> out;
  out.reserve(runtimes_.size());
  for (const auto& [session, _] : runtimes_) out.push_back(session);
  return out;
}

// Refuses a null handle, which is why the other methods can follow a found entry without a null
// test. The handle comes by value, so a caller that moved it in does not get it back on a refusal.
bool RuntimeTable::put(const std::string& session, AcpRuntimeHandlePtr handle) {
  if (!handle || runtimes_.count(session)) return false;
  runtimes_.emplace(session, std::move(handle));
  touch(session);
  return true;
}

// The handle is moved out before the entry is erased, so the runtime survives its removal. Project
// path, endpoint, model and capability set stay behind for the session's next runtime.
AcpRuntimeHandlePtr RuntimeTable::take(const std::string& session) {
  auto it = runtimes_.find(session);
  if (it == runtimes_.end()) return nullptr;
  AcpRuntimeHandlePtr removed = std::move(it->second);
  runtimes_.erase(it);
  forget_use(session);
  // Told last, when the session is already gone from both the table and the order of use.
  if (removed_observer_ && removed) removed_observer_(session, removed->instance_id);
  return removed;
}

// Guards against removing a successor: asked for instance 7 when the session now holds 8, it
// returns null and changes nothing.
AcpRuntimeHandlePtr RuntimeTable::take_instance(const std::string& session, std::uint64_t instance_id) {
  auto it = runtimes_.find(session);
  if (it == runtimes_.end() || it->second->instance_id != instance_id) return nullptr;
  return take(session);
}

// Removes the session before appending it, so it appears once at most. With the order a, b, c,
// touching a gives b, c, a, and b becomes the first candidate for eviction.
void RuntimeTable::touch(const std::string& session) {
  forget_use(session);
  recency_.push_back(session);
}

void RuntimeTable::forget_use(const std::string& session) {
  recency_.erase(std::remove(recency_.begin(), recency_.end(), session), recency_.end());
}

std::optional<std::string> RuntimeTable::endpoint(const std::string& session) const {
  auto it = endpoints_.find(session);
  if (it == endpoints_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> RuntimeTable::model(const std::string& session) const {
  auto it = models_.find(session);
  if (it == models_.end()) return std::nullopt;
  return it->second;
}

std::optional<ProjectPath> RuntimeTable::project_path(const std::string& session) const {
  auto it = project_paths_.find(session);
  if (it == project_paths_.end()) return std::nullopt;
  return it->second;
}

// Null means no set was recorded, which differs from a recorded empty set. The pointer refers into
// the table, so it must not be used after the session's set is forgotten.
const std::set<std::string>* RuntimeTable::capability_set(const std::string& session) const {
  auto it = capability_sets_.find(session);
  return it == capability_sets_.end() ? nullptr : &it->second;
}

}  // namespace corvane::acp
