// The configuration a queued input is to run under: captured when the input is queued, again
// when the configuration is confirmed and before the input starts, and compared then
// (QueueConfig::matches). The capture checks that the project, the session, the endpoint and
// the chosen model are usable and fingerprints everything else a new turn of the session
// depends on: the endpoint's address, protocol and stored credential (hashed, never in clear),
// the selected models, the rule settings, the rules text and exclusions a new session would get,
// the instruction files, the project's enabled rule files, every file the input's text
// references ("[项目文件] path" / "[外部文件] /abs/path" lines) and the runtime fingerprint of the
// enabled skills, plugins and MCP servers (which needs `runtime`).
//
// Files are opened without blocking and read only when they are regular files below a size
// cap, so a FIFO or a device named in a reference or as an instruction file is refused at once
// instead of holding the one task that starts every session's queue. Referenced files are hashed
// in 64 KiB pieces, never held whole.
//
// Errors are one text each, passed to the caller unchanged ("QUEUE_ENDPOINT_UNAVAILABLE",
// "QUEUE_CONTEXT_UNAVAILABLE: 引用文件已失效", ...). The capture only reads: no lock, no event,
// no state kept. File work runs on the blocking pool, database reads as database jobs.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/task.h"
#include "services/session_queue/queue_records.h"

namespace corvane {
class Runtime;
}
namespace corvane::services {
class Database;
}
namespace corvane::services::db {
class Connection;
}

namespace corvane::services::session_queue {

// Instruction files read whole above this size are refused ("无法核对项目规则").
inline constexpr std::uint64_t kMaxInstructionFileBytes = 16ull << 20;
// Referenced files above this size are refused ("QUEUE_CONTEXT_UNAVAILABLE: 引用文件过大").
inline constexpr std::uint64_t kMaxReferencedFileBytes = 256ull << 20;

struct CaptureServices {
  std::shared_ptr<Database> db;
  // The blocking pool; none: file work runs in the caller's task, and the capture fails
  // ("QUEUE_CONFIG_READ_FAILED") since the runtime fingerprint needs it.
  Runtime* runtime = nullptr;
};

// One reference line of an input's text.
struct QueueReference {
  bool project = false;  // "[项目文件]"; else "[外部文件]"
  std::string path;      // trimmed
};
// The reference lines of `content` in line order ("\r\n" counts as "\n").
std::vector<QueueReference> find_queue_references(std::string_view content);

Task<Result<QueueConfig>> capture_queue_config(CaptureServices services, QueueRequest request);

// The capture, and whether the session was bound to an expert when it was read: a caller that
// checks the expert itself needs no read of its own for a session without one.
struct BoundQueueConfig {
  QueueConfig config;
  bool expert = false;
};
Task<Result<BoundQueueConfig>> capture_bound_queue_config(CaptureServices services, QueueRequest request);

// The stored sources of a capture (session, endpoints, rule settings, extensions, expert
// binding), read by a database job the caller runs anyway just before: one hand-over to the
// database thread fewer. Their failures are kept, and reported by the capture in its order.
struct CaptureSources;
std::shared_ptr<CaptureSources> read_capture_sources(db::Connection& conn, std::string_view session_id);
// The capture of `request` from sources read for its session. `alongside`, when given, runs in
// the capture's blocking job as well, whatever the capture finds: a caller's own check of the
// request, whose result the caller keeps for its place in the order of errors, costs no
// hand-over to the blocking pool of its own.
Task<Result<BoundQueueConfig>> capture_bound_queue_config(CaptureServices services, QueueRequest request,
                                                          std::shared_ptr<CaptureSources> sources,
                                                          std::function<void()> alongside = {});

}  // namespace corvane::services::session_queue
