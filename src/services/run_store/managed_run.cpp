/*
 * Follows one running turn in memory and writes to the run store what the agent's updates reveal.
 * observe_update registers tool calls, records legacy questions, then saves step and effect
 * progress, skipping writes that the persisted markers show are already done. A failed write sets
 * the recovery flag, and from then on record_terminal refuses to close the run and finish_turn
 * makes no retry offer. A terminal goes through record_terminal, which saves it, swaps in the new
 * event context and then informs the neighbours. The context, with its lease, is shared between
 * tasks under a lock and handed out as copies.
 */
#include "services/run_store/managed_run.h"

#include <limits>
#include <mutex>
#include <utility>

#include "core/event_sink.h"
#include "core/json_strict.h"
#include "core/uuid.h"
#include "core/text.h"
#include "services/run_store/legacy.h"
#include "services/run_store/legs.h"
#include "services/run_store/recovery_marks.h"
#include "services/run_store/retry.h"
#include "services/run_store/run_queries.h"
#include "services/run_store/terminal.h"
#include "services/trace_store/input_trace.h"
#include "services/trace_store/trace_store.h"

namespace corvane::services::run_store {
namespace {

constexpr std::string_view kMcpPrefix = "mcp__";
constexpr std::string_view kMcpSeparator = "__";

bool is_question_name(std::string_view name) {
  return name == "question" || name == "ask_question";
}

// The first piece of the title between Unicode white space, empty pieces skipped.
std::string_view first_word(std::string_view title) {
  std::size_t i = 0;
  std::size_t start = std::string_view::npos;
  while (i < title.size()) {
    const Utf8Scalar c = decode_utf8(title, i);
    // An invalid UTF-8 sequence counts as part of the word, not as space. For "  Ask_Question now"
    // the start is set at index 2 and the next space ends the piece, giving "Ask_Question".
    const bool space = c.valid && is_unicode_space(c.cp);
    if (space && start != std::string_view::npos) return title.substr(start, i - start);
    if (!space && start == std::string_view::npos) start = i;
    i += c.length;
  }
  if (start == std::string_view::npos) return {};
  return title.substr(start);
}

// The call id as text: a JSON string as it stands, any other value in its JSON form.
std::string call_id_text(const nlohmann::json& update) {
  auto it = update.find("toolCallId");
  // A missing id becomes empty text, which observe_update still passes to register_call.
  if (it == update.end()) return {};
  if (it->is_string()) return it->get<std::string>();
  return it->dump();
}

// Answers null for a non-object, so lookups can be chained on JSON of unknown shape. A key holding
// JSON null is found, though, and callers that treat null as absent test is_null themselves.
const nlohmann::json* member(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// Stays at the maximum instead of wrapping to step 0.
std::uint64_t saturating_next(std::uint64_t offset) {
  return offset == std::numeric_limits<std::uint64_t>::max() ? offset : offset + 1;
}

}  // namespace

// Accepts a bare question name or an MCP tool name ending in one, in any letter case, looking at
// the first word of the title alone.
bool is_legacy_question_tool(std::string_view title) {
  const std::string name = to_lower(first_word(title));
  if (is_question_name(name)) return true;
  if (name.size() < kMcpPrefix.size() || name.compare(0, kMcpPrefix.size(), kMcpPrefix) != 0) {
    return false;
  }
  // This view points into name, which has to stay alive until the return.
  const std::string_view rest = std::string_view(name).substr(kMcpPrefix.size());
  // Splitting at the last separator lets the server part contain "__" itself:
  // "mcp__my__srv__ask_question" leaves "ask_question". "mcp__question" has no server part and
  // "mcp____question" an empty one, so both are refused.
  const std::size_t split = rest.rfind(kMcpSeparator);
  if (split == std::string_view::npos || split == 0) return false;
  return is_question_name(rest.substr(split + kMcpSeparator.size()));
}

std::optional<LegacyQuestion> extract_legacy_question(const nlohmann::json& raw_input) {
  nlohmann::json parsed;
  // Raw input may be an object or a string containing JSON. input points at whichever applies, and
  // parsed is declared out here so that the decoded value outlives the block that fills it.
  const nlohmann::json* input = &raw_input;
  if (raw_input.is_string()) {
    auto read = parse_json_strict(raw_input.get_ref<const std::string&>());
    if (!read) return std::nullopt;
    parsed = std::move(*read);
    input = &parsed;
  }
  const nlohmann::json* text = member(*input, "question");
  // "text" is consulted only when "question" is absent; a "question" that is present but not a
  // string ends in no question.
  if (!text) text = member(*input, "text");
  if (!text || !text->is_string()) return std::nullopt;
  const std::string& value = text->get_ref<const std::string&>();
  if (is_blank(value)) return std::nullopt;

  LegacyQuestion out;
  out.text = value;
  // A null "options" counts as none; any other value is copied unchecked.
  if (const nlohmann::json* options = member(*input, "options"); options && !options->is_null()) {
    out.options = *options;
  }
  return out;
}

std::uint64_t update_effect_bits(const nlohmann::json& update) {
  const nlohmann::json* kind = member(update, "sessionUpdate");
  if (!kind || !kind->is_string()) return 0;
  const std::string& k = kind->get_ref<const std::string&>();
  if (k == "tool_call" || k == "tool_call_update") return kEffectOutput | kEffectToolEffects;
  if (k != "agent_message_chunk" && k != "agent_thought_chunk") return 0;
  // An empty text chunk adds nothing; every other content block is output.
  const nlohmann::json* content = member(update, "content");
  if (content) {
    const nlohmann::json* type = member(*content, "type");
    const nlohmann::json* text = member(*content, "text");
    if (type && type->is_string() && *type == "text" && text && text->is_string() &&
        text->get_ref<const std::string&>().empty()) {
      // Both type and text must be there for this exit, so a chunk with no content or with a
      // non-text block still counts as output.
      return 0;
    }
  }
  return kEffectOutput;
}

// The turn event log is listed once the object exists and unlisted by the destructor, so its
// listing lasts as long as the run object.
std::shared_ptr<ManagedRun> ManagedRun::create(RunEventContext context, RunMarkers markers) {
  auto run = std::shared_ptr<ManagedRun>(new ManagedRun(std::move(context), markers));
  list_turn_event_log(run->turn_events_);
  return run;
}

// The later initialisers read context_, since the context parameter has been moved from by then;
// members initialise in declaration order, so context_ must be declared before them. The markers
// hold what the store already has and spare repeated writes.
ManagedRun::ManagedRun(RunEventContext context, RunMarkers markers)
    : context_(std::move(context)),
      next_step_(saturating_next(context_.step_offset)),
      persisted_step_(markers.persisted_step),
      persisted_effects_(markers.persisted_effects),
      turn_events_(TurnEventLog::create(context_.lease.run_id)) {}

ManagedRun::~ManagedRun() { unlist_turn_event_log(*turn_events_); }

RunEventContext ManagedRun::event_context() const {
  std::shared_lock lock(context_mutex_);
  return context_;
}

// Returns a copy, so no lock is held while a caller awaits a store operation with it.
RunLease ManagedRun::lease() const {
  std::shared_lock lock(context_mutex_);
  return context_.lease;
}

void ManagedRun::replace_event_context(RunEventContext context) {
  std::unique_lock lock(context_mutex_);
  context_ = std::move(context);
}

// Store calls run one after another, and the first failure ends the update with the recovery flag
// set. The update is taken by reference and must outlive the awaits. The lease is fetched anew for
// each call because the context can be replaced while this is suspended.
Task<Status> ManagedRun::observe_update(RunStore& store, const LegacyQuestionCalls& legacy,
                                        std::uint64_t step, const nlohmann::json& update) {
  auto failed = [this](Error e) -> Status {
    recovery_required_.store(true);
    return Status(std::move(e));
  };

  const nlohmann::json* kind = member(update, "sessionUpdate");
  const bool tool_update =
      kind && kind->is_string() && (*kind == "tool_call" || *kind == "tool_call_update");
  if (tool_update && legacy.register_call) {
    std::string call_id = call_id_text(update);
    const nlohmann::json* title = member(update, "title");
    const bool question_call = title && title->is_string() &&
                               is_legacy_question_tool(title->get_ref<const std::string&>());
    auto current = co_await legacy.register_call(lease(), call_id, question_call);
    if (!current) co_return failed(std::move(current).error());

    const nlohmann::json* raw = member(update, "rawInput");
    // Arguments may be missing from an update, so a question is recorded once the current question
    // call carries a usable rawInput; without one the update goes on to the step and effect notes.
    if (*current && raw && !raw->is_null() && legacy.record_question) {
      if (auto question = extract_legacy_question(*raw)) {
        Status recorded = co_await legacy.record_question(
            lease(), std::move(call_id), std::move(question->text), std::move(question->options));
        if (!recorded) co_return failed(std::move(recorded).error());
      }
    }
  }

  if (step > persisted_step_.load()) {
    auto noted = co_await note_run_step(store, lease(), step);
    if (!noted) co_return failed(std::move(noted).error());
    // Raised after the save, so a failed write is not taken as done. If step 6 was stored while
    // step 5 was being saved, seen is 6 and the loop stops without lowering it; a failed exchange
    // reloads seen.
    std::uint64_t seen = persisted_step_.load();
    while (seen < step && !persisted_step_.compare_exchange_weak(seen, step)) {
    }
  }

  const std::uint64_t bits = update_effect_bits(update);
  // Writes when this update adds an effect not yet saved: a run of text chunks is noted once, and
  // the first tool call after them is noted again for its tool bit. Output is passed as true
  // because update_effect_bits never gives the tool bit without it.
  if ((bits & ~persisted_effects_.load()) != 0) {
    auto noted =
        co_await note_run_effects(store, lease(), true, (bits & kEffectToolEffects) != 0);
    if (!noted) co_return failed(std::move(noted).error());
    persisted_effects_.fetch_or(bits);
  }
  co_return Status();
}

Task<Status> ManagedRun::update_pending_response(RunStore& store) {
  // The flag goes up before the await, so a terminal attempted while the mark is being saved is
  // already refused; it stays up if the save fails.
  recovery_required_.exchange(true);
  auto marked = co_await mark_run_answer_uncertain(store, lease());
  if (!marked) co_return Status(std::move(marked).error());
  co_return Status();
}

TerminalNeighbours terminal_neighbours(TraceStore& trace, EventSink& events,
                                       std::shared_ptr<Database> db) {
  // The callbacks hold trace and events by reference, so both must outlive the returned value; the
  // database is kept alive by the shared pointer.
  TerminalNeighbours n;
  n.steering_listed = [&trace, &events](const SteeringView& view) {
    record_input_trace(trace, events, view);
  };
  n.publish_queue = [&events, db](std::string session_id) -> Task<void> {
    return publish_queue_state(events, db, std::move(session_id));
  };
  return n;
}

Task<Status> record_terminal(const std::shared_ptr<ManagedRun>& run, RunStore& store,
                             const TerminalNeighbours& neighbours, RunTerminalReason reason,
                             bool keep_output) {
  // Checked before anything is read, so a recovery mark that started first always wins.
  if (run->recovery_required()) co_return Error::from_text(kRecoveryRequiredText);
  const RunEventContext context = run->event_context();
  // A terminal already in the context makes a repeated call succeed without writing again.
  if (context.terminal_event_id) co_return Status();

  auto loaded = co_await store.load(context.lease.run_id);
  if (!loaded) co_return Status(std::move(loaded).error());
  // Output the store already knows of is kept even when the caller passes false.
  const bool keep = loaded->has_output || keep_output;

  auto written = co_await record_run_terminal(store.database(), context.lease, new_uuid_v4(),
                                              reason, keep);
  if (!written) co_return Status(std::move(written).error());
  std::optional<RunEventContext> next = written->event_context();
  if (!next) co_return Error::from_text("RUN_INSTANCE_REQUIRED");
  run->replace_event_context(std::move(*next));

  if (neighbours.steering_listed) {
    auto views = co_await load_run_steering_views(store.database(), {written->run_id});
    // The terminal is already saved here, so failing to load the views is passed over and does not
    // turn the result into an error.
    if (views) {
      for (const SteeringView& view : *views) neighbours.steering_listed(view);
    }
  }
  if (neighbours.publish_queue) co_await neighbours.publish_queue(written->session_id);
  co_return Status();
}

// Calls emit_error exactly once on each path. A retryable error with an offer saved leaves the run
// without a terminal; otherwise the terminal is recorded first and the error reported after. A run
// that needs recovery skips the offer, is refused by record_terminal and so reports
// kTerminalSaveFailedText.
Task<void> finish_turn(const std::shared_ptr<ManagedRun>& run, RunStore* store,
                       const TerminalNeighbours& neighbours, std::string error_text,
                       std::function<void(std::string)> emit_error, RunTerminalReason reason) {
  if (!run || !store) {
    emit_error(std::move(error_text));
    co_return;
  }
  if (classify_retryable_error(error_text) && !run->recovery_required()) {
    auto offered = co_await set_run_retry_offer(store->database(), run->lease());
    if (!offered) {
      emit_error(kRetryOfferSaveFailedText);
      co_return;
    }
    // The save can succeed without granting an offer; the turn then ends below with an ordinary
    // terminal.
    if (offered->retry_offer) {
      emit_error(std::string(kAutoRetryAvailablePrefix) + error_text);
      co_return;
    }
  }
  Status recorded = co_await record_terminal(run, *store, neighbours, reason, true);
  if (!recorded) {
    emit_error(kTerminalSaveFailedText);
    co_return;
  }
  emit_error(std::move(error_text));
}

LegacyQuestionCalls legacy_question_calls(RunStore& store) {
  LegacyQuestionCalls calls;
  std::shared_ptr<Database> db = store.database();
  calls.register_call = [db](RunLease lease, std::string call_id,
                             bool question_call) -> Task<Result<bool>> {
    return register_legacy_question_call(db, std::move(lease), std::move(call_id),
                                         question_call);
  };
  calls.record_question = [db](RunLease lease, std::string call_id, std::string text,
                               std::optional<nlohmann::json> options) -> Task<Status> {
    // The inner coroutine captures nothing and takes its values as parameters, which are kept in
    // its frame. A coroutine lambda with captures would read them from the lambda object, which
    // may be gone when it resumes.
    return [](std::shared_ptr<Database> db, RunLease lease, std::string call_id,
              std::string text, std::optional<nlohmann::json> options) -> Task<Status> {
      auto recorded = co_await record_legacy_question(std::move(db), std::move(lease),
                                                      std::move(call_id), std::move(text),
                                                      std::move(options));
      if (!recorded) co_return Status(std::move(recorded).error());
      co_return Status();
    }(db, std::move(lease), std::move(call_id), std::move(text), std::move(options));
  };
  return calls;
}

}  // namespace corvane::services::run_store
