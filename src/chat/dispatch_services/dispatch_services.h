// The services a prompt's road through the chat layer works with, below every folder that walks
// it: chat dispatch (chat/dispatch), the context transition it may start on the way
// (chat/context_transition) and the queue that hands its inputs to it (chat/queue) all take
// this one record, so none of those folders needs another's header for it.
//
// All members are shared with the application; `events` and `trace` may be null (nothing is
// then emitted or recorded). A plain value: copied into each task that walks the road, it keeps
// what it names alive for that task's whole life.
#pragma once

#include <memory>

namespace corvane {
class Runtime;
class Timeouts;
struct EventSink;
}  // namespace corvane
namespace corvane::acp {
class AcpPool;
class ConnectionLauncher;
}  // namespace corvane::acp
namespace corvane::services {
class Database;
class TraceStore;
namespace run_store {
class RunStore;
}
}  // namespace corvane::services

namespace corvane::chat::dispatch {

struct DispatchServices {
  std::shared_ptr<services::Database> db;
  std::shared_ptr<services::run_store::RunStore> runs;
  std::shared_ptr<acp::AcpPool> pool;
  std::shared_ptr<acp::ConnectionLauncher> launcher;
  std::shared_ptr<services::TraceStore> trace;
  std::shared_ptr<const Timeouts> timeouts;
  EventSink* events = nullptr;
  Runtime* runtime = nullptr;
  // The session queue switch (FeatureFlags::get().queue in the application).
  bool queue_feature_on = true;
  // The manual compaction switch (FeatureFlags::get().manual_compaction): a context transition
  // that has to compact first is refused without it.
  bool manual_compaction_on = true;
};

}  // namespace corvane::chat::dispatch
