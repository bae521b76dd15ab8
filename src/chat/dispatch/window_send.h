// The window's send of an input to its session's agent: the work behind the chat_send command.
//
//   send_window_input   a managed send (the input is the saved user message `input_id`): the
//                       input's run, dispatched now, or as a repeat found already (nothing goes
//                       out again), or recorded as closed and not sent when a runtime reload
//                       holds it back; none when the dispatch answered nothing. An unmanaged
//                       send (the window's automatic re-send, no saved message): the prompt goes
//                       out without a run record; always none.
//
// One ticket (acp/ledger/send_ticket.h) holds the session's gate for the send and gives it back
// on every road; the input's reservation is given back with it once the input's fate is known
// (a run holds it, or it was answered by one), and stays otherwise, so a repeat can still
// claim it. A send that abandons its task gives the gate back too.
//
// Errors are texts passed on unchanged, besides the constants below: the gate's refusal, the
// dispatch road's (input_dispatch.h, chat_request.h), and "RUN_NOT_SENT: " + the reload's
// refusal for an input recorded as not sent. The reload refusals steer by their code, never by
// their text.
// Thread safety: as chat_request.h.
#pragma once

#include <optional>
#include <string_view>

#include "chat/dispatch/chat_request.h"

namespace corvane::chat::dispatch {

inline constexpr std::string_view kUnmanagedLookupFailed = "RUN_INPUT_LOOKUP_FAILED: 无法核对输入记录";
inline constexpr std::string_view kSavedInputUnmanaged = "RUN_INPUT_CONFLICT: 已保存的用户输入不能改为非受管派发";
inline constexpr std::string_view kReservationOtherSelection = "RUN_INPUT_CONFLICT: 输入身份已绑定其他配置";
inline constexpr std::string_view kInputRecordFailed = "RUN_INPUT_RECORD_FAILED: 无法保存本次输入状态，请核对后重试";

Task<Result<std::optional<services::run_store::RunCheckpoint>>> send_window_input(
    DispatchServices services, services::chat_dispatch::PromptRequest request, bool managed);

}  // namespace corvane::chat::dispatch
