/*
 * Connects the page to the to-do inbox held in the state and writes downloads to disk. Starting
 * the inbox needs a signed-in identity and yields a generation number, which the page sends back
 * with its observations so that they can be matched to that start. Stopping is shared between the
 * command and the sign-out. The download handler does not touch the inbox: it decodes the bytes,
 * spends a save dialog grant and writes on a blocking thread.
 */
#include "commands/lumidex/lumidex_notifications.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "commands/context/app_state.h"
#include "commands/context/command_args.h"
#include "commands/context/dialog_grants.h"
#include "core/base64.h"
#include "core/runtime.h"
#include "core/text.h"
#include "platform/small_file.h"
#include "services/auth/auth_state.h"
#include "services/lumidex/inbox.h"

namespace corvane::commands {
namespace {

// Built anew for each start and cancel. The HTTP client and the event sink go in as raw pointers,
// so the state has to outlive the work the inbox does with them.
lumidex::InboxDeps inbox_deps(AppState& state) {
  return {&state.http(), state.events.get(), state.timeouts, nullptr, state.runtime->lone_executor()};
}

}  // namespace

Task<void> stop_lumidex_notifications(AppState& state) {
  if (state.lumidex_inbox) co_await state.lumidex_inbox->stop();
}

CommandTask lumidex_notification_start(AppState& state, const CommandContext&, const nlohmann::json&) {
  if (!state.auth) co_return Error::plain(std::string(lumidex::kNotSignedIn));
  // The identity is settled before start is called, so a failed lookup leaves the inbox as it was.
  auto who = co_await lumidex::signed_in_identity(*state.auth);
  if (!who) co_return std::move(who).error();
  const std::uint64_t generation = co_await state.lumidex_inbox->start(inbox_deps(state), std::move(*who));
  co_return nlohmann::json(generation);
}

CommandTask lumidex_notification_stop(AppState& state, const CommandContext&, const nlohmann::json&) {
  co_await stop_lumidex_notifications(state);
  co_return nlohmann::json(nullptr);
}

CommandTask lumidex_notification_cancel(AppState& state, const CommandContext&, const nlohmann::json& json) {
  auto id = CommandArgs("lumidex_notification_cancel", json).required<std::string>("interaction_id");
  if (!id) co_return std::move(id).error();
  // An id of spaces alone is refused before the sign-in is looked at; any other id is passed on
  // untrimmed.
  if (is_blank(*id)) co_return Error::plain(std::string(lumidex::kEmptyInteractionId));
  if (!state.auth) co_return Error::plain(std::string(lumidex::kNotSignedIn));
  Status done = co_await state.lumidex_inbox->cancel(inbox_deps(state), *state.auth, std::move(*id));
  if (!done) co_return std::move(done).error();
  co_return nlohmann::json(nullptr);
}

Result<nlohmann::json> lumidex_notification_observe(AppState& state, const CommandContext&, const nlohmann::json& json) {
  auto in = CommandArgs("lumidex_notification_observe", json)
                .all<std::uint64_t, std::string, std::int64_t, std::vector<std::string>, std::optional<std::string>>(
                    "generation", "phase", "observed_at_ms", "interaction_ids", "event_id");
  if (!in) return std::move(in).error();
  auto& [generation, phase, observed_at_ms, ids, event_id] = *in;
  // No result comes back from the inbox, so the null answer does not tell the page whether the
  // observation was kept.
  state.lumidex_inbox->record_observation(generation, phase, observed_at_ms, ids, event_id);
  return nlohmann::json(nullptr);
}

CommandTask lumidex_save_download(AppState& state, const CommandContext&, const nlohmann::json& json) {
  auto in = CommandArgs("lumidex_save_download", json)
                .all<std::string, std::optional<std::vector<std::uint8_t>>, std::optional<std::string>>(
                    "filename", "data", "data_base64");
  if (!in) co_return std::move(in).error();
  auto& [filename, data, data_base64] = *in;
  std::string bytes;
  // data_base64 wins when both forms are sent. Decoding comes before the grant is consumed, so a
  // bad payload does not cost the user the chosen path.
  if (data_base64) {
    auto decoded = base64_decode(*data_base64);
    if (!decoded) co_return CommandArgs("lumidex_save_download", json).invalid("data_base64", "not base64");
    bytes = std::move(*decoded);
  } else if (data) {
    // An empty array counts as data and writes an empty file; only a call with neither member is
    // reported as missing.
    bytes.assign(data->begin(), data->end());
  } else {
    co_return CommandArgs("lumidex_save_download", json).invalid("data", "missing");
  }
  // The grant is looked up by the trimmed path, the same one that is written and answered.
  const std::filesystem::path target(std::string(trim(filename)));
  // Only a file the user chose in the save dialog, once: the page cannot name one to overwrite.
  if (target.empty() || !target.is_absolute() || !state.dialog_grants || !state.dialog_grants->consume(target))
    co_return Error::plain(std::string(kDownloadPathInvalid));
  // The lambda may capture by reference because this coroutine waits for it, keeping target and
  // bytes in its frame. The grant is already spent, so another try after a failed write needs a
  // new choice in the dialog.
  Status written = co_await state.runtime->blocking(
      [&target, &bytes]() { return platform::replace_small_file(target, bytes); });
  if (!written) co_return std::move(written).error();
  // A path that is not valid UTF-8 would make nlohmann::json throw when dumped, hence the lossy
  // conversion.
  co_return nlohmann::json(from_utf8_lossy(target.string()));
}

}  // namespace corvane::commands
