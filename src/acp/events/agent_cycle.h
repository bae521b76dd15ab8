// A model cycle that the agent runs on its own between two prompts: after a background task of
// its own ended (a command run in the background, a sub-agent), the agent reads the task's
// outcome and answers it in a cycle that no prompt of ours started, streamed as ordinary session
// updates.
//
// The cycle opens at the agent's first output while no turn runs (a text or thought chunk, or a
// new tool call; a sub-agent's output opens nothing) and ends cleanly at the usage report of its
// result: the `usage_update` that carries the cycle's cost. The installed agent sends that one
// for every result and never for the figures it streams in between, so it is the cycle's end.
//
// While the cycle runs, AgentCycle keeps what the window would show of it: the answer's text,
// the thinking and the tool cards, read from the same window events the updates map to. Its
// record is a background result (background_result.h) with these blocks, in the stored form the
// window keeps for a turn's message: {"type":"text"}, {"type":"thinking"}, {"type":"tool_call"}
// (output cut at kCycleToolOutputLimit bytes). A cycle cut off (a stop, a lost agent) is kept as
// unfinished: "failed" in its result, every card still pending or running shown as failed, and
// one error block that says the answer is incomplete.
//
// Pure: no storage, no events; the worker owns one per running cycle.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "acp/protocol/session_update.h"

namespace corvane::acp::events {

inline constexpr std::size_t kCycleToolOutputLimit = 64 * 1024;
inline constexpr const char* kCycleInterruptedNotice = "后台回合在结束前中断，以下仅为已收到的部分内容。";
// The text of a finished cycle that said nothing (it only ran tools).
inline constexpr const char* kCycleWithoutText = "后台回合已结束，没有文字回复。";

class AgentCycle {
 public:
  AgentCycle(std::string id, std::int64_t started_at_ms)
      : id_(std::move(id)), started_at_ms_(started_at_ms) {}

  // The agent's own output: what opens a cycle while no turn runs.
  static bool opens(const protocol::SessionUpdate& update);
  // The usage report of a result: what ends the cycle cleanly.
  static bool ends(const protocol::SessionUpdate& update);
  // The model a usage report names (`_meta["_claude/model"]`).
  static std::optional<std::string> reported_model(const protocol::SessionUpdate& update);

  // Folds one update of the cycle into what it shows.
  void take(const protocol::SessionUpdate& update);

  // The background result of the cycle ("corvaneBackground" form) and its blocks; none when the
  // cycle showed nothing at all.
  struct Record {
    nlohmann::json value;
    nlohmann::json blocks;
  };
  std::optional<Record> record(bool interrupted, const std::optional<std::string>& model) const;

  const std::string& id() const { return id_; }

 private:
  struct Item {
    enum class Kind { Text, Thinking, Tool } kind = Kind::Text;
    std::string text;  // the text, the thinking, or the tool's output
    std::string tool_call_id;
    std::string tool_name;
    std::optional<std::string> exact_tool_name;
    std::string title;
    std::optional<std::string> input;
    bool has_output = false;
    std::string status = "pending";  // the stored spelling: pending, running, completed, error
  };

  std::string id_;
  std::int64_t started_at_ms_ = 0;
  std::vector<Item> items_;
};

}  // namespace corvane::acp::events
