#include "acp/events/standard_compaction.h"

#include <algorithm>

namespace corvane::acp::events {

using nlohmann::json;

namespace {

// Operations of a connection kept for repeats of their id; the oldest closed ones go first.
constexpr std::size_t kKeptOperations = 64;

json event_of(std::string_view kind) { return json{{"kind", kind}}; }

}  // namespace

void StandardCompactionReports::begin_manual(std::string operation_id) {
  std::lock_guard lock(mutex_);
  manual_operation_ = std::move(operation_id);
  manual_taken_ = false;
}

void StandardCompactionReports::end_manual() {
  std::lock_guard lock(mutex_);
  manual_operation_.reset();
  manual_taken_ = false;
}

StandardCompactionReports::Operation* StandardCompactionReports::find(std::string_view id) {
  auto it = std::find_if(operations_.begin(), operations_.end(),
                         [&](const Operation& op) { return op.compaction_id == id; });
  return it == operations_.end() ? nullptr : &*it;
}

StandardCompactionReports::Operation& StandardCompactionReports::open(const std::string& id) {
  if (operations_.size() >= kKeptOperations) {
    auto closed = std::find_if(operations_.begin(), operations_.end(),
                               [](const Operation& op) { return op.fenced; });
    operations_.erase(closed == operations_.end() ? operations_.begin() : closed);
  }
  Operation op;
  op.compaction_id = id;
  op.generation = ++generation_;
  if (manual_operation_ && !manual_taken_) {
    op.operation_id = *manual_operation_;
    op.mode = "manual";
    manual_taken_ = true;
  } else {
    op.operation_id = std::string(kStandardCompactionIdPrefix) + id;
    op.mode = "auto";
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

std::vector<json> StandardCompactionReports::map(const protocol::CompactionUpdate& update,
                                                 std::string_view observed_at) {
  std::lock_guard lock(mutex_);
  std::vector<json> out;
  Operation* op = find(update.compaction_id);
  if (op && op->fenced) return out;  // a repeat after the close tells nothing new
  const std::string& status = update.status;
  if (status != "in_progress" && status != "completed" && status != "failed" &&
      status != "cancelled") {
    return out;
  }
  if (!op) op = &open(update.compaction_id);
  if (status == "in_progress") {
    out.push_back(notice(*op, event_of("started"), observed_at));
  } else if (status == "completed") {
    if (++op->completed == 1) {
      out.push_back(notice(*op, event_of("succeeded"), observed_at));
    } else {
      out.push_back(notice(*op, event_of("boundary"), observed_at));
      out.push_back(notice(*op, json{{"kind", "fence"}, {"verified_skip", false}}, observed_at));
      op->fenced = true;
    }
  } else if (status == "failed") {
    json failed = event_of("failed");
    if (update.error && !update.error->empty()) failed["reason"] = *update.error;
    out.push_back(notice(*op, std::move(failed), observed_at));
    out.push_back(notice(*op, json{{"kind", "fence"}, {"verified_skip", false}}, observed_at));
    op->fenced = true;
  } else {
    out.push_back(notice(*op, event_of("interrupted"), observed_at));
    op->fenced = true;
  }
  return out;
}

std::vector<json> StandardCompactionReports::close_open(std::string_view observed_at) {
  std::lock_guard lock(mutex_);
  std::vector<json> out;
  for (auto& op : operations_) {
    if (op.fenced) continue;
    out.push_back(notice(op, json{{"kind", "fence"}, {"verified_skip", false}}, observed_at));
    op.fenced = true;
  }
  return out;
}

}  // namespace corvane::acp::events
