/*
 * Keeps a short list of operations under one mutex and turns the agent's updates and context
 * figures into JSON notices. map() finds or opens an operation by the agent's id and emits what
 * its status tells at once; a second "completed" only marks it as waiting, and usage() or
 * close_open() emits its boundary and fence later. Closed operations stay in the list for a while,
 * so that a repeat of their id is recognised. The private helpers take no lock: the public method
 * that calls them holds it, and the mutex is not recursive.
 */
#include "acp/events/standard_compaction.h"

#include <algorithm>

namespace corvane::acp::events {

using nlohmann::json;

namespace {

// Operations of a connection kept for repeats of their id; the oldest closed ones go first.
constexpr std::size_t kKeptOperations = 64;

json event_of(std::string_view kind) { return json{{"kind", kind}}; }

json fence_of(bool verified_skip) { return json{{"kind", "fence"}, {"verified_skip", verified_skip}}; }

json tokens_or_null(std::optional<std::uint64_t> n) { return n ? json(*n) : json(nullptr); }

}  // namespace

void StandardCompactionReports::begin_manual(std::string operation_id) {
  std::lock_guard lock(mutex_);
  manual_operation_ = std::move(operation_id);
  // Cleared so that the next compaction opened takes this turn's id, even if the turn before had
  // its own taken.
  manual_taken_ = false;
}

void StandardCompactionReports::end_manual() {
  std::lock_guard lock(mutex_);
  manual_operation_.reset();
  manual_taken_ = false;
}

// Has to run before end_manual(), which drops the id read here. The operation is built only to
// fill the two notices and never enters the list, so run_of() does not find it.
std::vector<json> StandardCompactionReports::end_manual_unreported(std::string_view observed_at) {
  std::lock_guard lock(mutex_);
  std::vector<json> out;
  if (!manual_operation_ || manual_taken_) return out;
  // An operation of its own generation, never opened by the agent: no compactionId of its.
  Operation op;
  op.operation_id = *manual_operation_;
  op.mode = "manual";
  op.generation = ++generation_;
  op.fenced = true;
  // The turn counts as settled from here: a second call returns nothing, and a compaction reported
  // after this opens as "auto".
  manual_taken_ = true;
  out.push_back(notice(op, event_of("succeeded"), observed_at));
  out.push_back(notice(op, fence_of(true), observed_at));
  return out;
}

StandardCompactionReports::Operation* StandardCompactionReports::find(std::string_view id) {
  auto it = std::find_if(operations_.begin(), operations_.end(),
                         [&](const Operation& op) { return op.compaction_id == id; });
  return it == operations_.end() ? nullptr : &*it;
}

StandardCompactionReports::Operation& StandardCompactionReports::open(const std::string& id,
                                                                     std::string_view run_id) {
  // With 64 held, the 65th id pushes out the oldest closed operation, or the very oldest when none
  // is closed. The erase and the push_back below can both move elements, so a pointer from find()
  // must not be used across this call.
  if (operations_.size() >= kKeptOperations) {
    auto closed = std::find_if(operations_.begin(), operations_.end(),
                               [](const Operation& op) { return op.fenced; });
    operations_.erase(closed == operations_.end() ? operations_.begin() : closed);
  }
  Operation op;
  op.compaction_id = id;
  op.generation = ++generation_;
  // Copied now because usage() may replace last_used_ while the compaction runs.
  op.before_tokens = last_used_;
  if (manual_operation_ && !manual_taken_) {
    op.operation_id = *manual_operation_;
    op.mode = "manual";
    manual_taken_ = true;
  } else {
    op.operation_id = std::string(kStandardCompactionIdPrefix) + id;
    op.mode = "auto";
    op.run_id = std::string(run_id);
  }
  operations_.push_back(std::move(op));
  return operations_.back();
}

json StandardCompactionReports::notice(const Operation& op, json event,
                                       std::string_view observed_at) {
  return json{{"v", 1},
              {"operationId", op.operation_id},
              {"generation", op.generation},
              {"mode", op.mode},
              {"sourceSequence", ++sequence_},
              {"observedAt", observed_at},
              {"event", std::move(event)}};
}

std::string StandardCompactionReports::run_of(std::string_view operation_id) {
  std::lock_guard lock(mutex_);
  auto it = std::find_if(operations_.begin(), operations_.end(),
                         [&](const Operation& op) { return op.operation_id == operation_id; });
  return it == operations_.end() ? std::string() : it->run_id;
}

std::vector<json> StandardCompactionReports::map(const protocol::CompactionUpdate& update,
                                                 std::string_view observed_at, std::string_view run_id) {
  std::lock_guard lock(mutex_);
  std::vector<json> out;
  Operation* op = find(update.compaction_id);
  if (op && op->fenced) return out;  // a repeat after the close tells nothing new
  const std::string& status = update.status;
  // Checked before open(), so that an unknown status neither uses up a generation nor takes the
  // manual turn's id.
  if (status != "in_progress" && status != "completed" && status != "failed" &&
      status != "cancelled") {
    return out;
  }
  if (!op) op = &open(update.compaction_id, run_id);
  if (status == "in_progress") {
    out.push_back(notice(*op, event_of("started"), observed_at));
  } else if (status == "completed") {
    // For a new connection, "in_progress", "completed", "completed" gives started (sequence 1) and
    // succeeded (2); the third update returns nothing and the boundary (3) and fence (4) come from
    // usage().
    if (++op->completed == 1) {
      out.push_back(notice(*op, event_of("succeeded"), observed_at));
    } else {
      op->awaiting_figure = true;
    }
  } else if (status == "failed") {
    json failed = event_of("failed");
    if (update.error && !update.error->empty()) failed["reason"] = *update.error;
    out.push_back(notice(*op, std::move(failed), observed_at));
    out.push_back(notice(*op, fence_of(false), observed_at));
    op->fenced = true;
  } else {
    out.push_back(notice(*op, event_of("interrupted"), observed_at));
    op->fenced = true;
  }
  return out;
}

void StandardCompactionReports::close_installed(Operation& op, std::optional<std::uint64_t> after,
                                                std::string_view observed_at, std::vector<json>& out) {
  json boundary = event_of("boundary");
  boundary["before_tokens"] = tokens_or_null(op.before_tokens);
  boundary["after_tokens"] = tokens_or_null(after);
  out.push_back(notice(op, std::move(boundary), observed_at));
  out.push_back(notice(op, fence_of(false), observed_at));
  op.awaiting_figure = false;
  op.fenced = true;
}

std::vector<json> StandardCompactionReports::usage(std::uint64_t used, std::string_view observed_at) {
  std::lock_guard lock(mutex_);
  std::vector<json> out;
  // With a last figure of 150000 when the operation opened and 30000 reported now, the boundary
  // reads 150000 before and 30000 after. A 0 still closes the waiting operation, with a null after
  // count, and leaves last_used_ at the last real figure.
  const std::optional<std::uint64_t> figure = used == 0 ? std::nullopt : std::optional(used);
  for (auto& op : operations_) {
    if (!op.fenced && op.awaiting_figure) close_installed(op, figure, observed_at, out);
  }
  if (figure) last_used_ = figure;
  return out;
}

std::vector<json> StandardCompactionReports::close_open(std::string_view observed_at, bool interrupted) {
  std::lock_guard lock(mutex_);
  std::vector<json> out;
  for (auto& op : operations_) {
    if (op.fenced) continue;
    // Tested before `interrupted`: the second "completed" was already seen, so even a failed turn
    // gets the boundary and fence here, not an interruption.
    if (op.awaiting_figure) {
      close_installed(op, std::nullopt, observed_at, out);
      continue;
    }
    // An interruption closes the operation itself; an outcome it already reported stays.
    out.push_back(notice(op, interrupted ? event_of("interrupted") : fence_of(false), observed_at));
    op.fenced = true;
  }
  return out;
}

}  // namespace corvane::acp::events
