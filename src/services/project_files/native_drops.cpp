/*
 * Holds the latest native file drop until it is read once by its id, and tells the page about it
 * with an event that carries the id and position but not the paths.
 */
#include "services/project_files/native_drops.h"

#include "core/event_sink.h"
#include "core/json_write.h"
#include "core/uuid.h"

namespace corvane::services::project_files {

std::string NativeFileDrops::register_drop(std::vector<std::string> paths, Clock::time_point now) {
  std::string id = new_uuid_v4();
  std::lock_guard lock(mu_);
  pending_ = Drop{id, std::move(paths), now};
  return id;
}

std::optional<std::vector<std::string>> NativeFileDrops::take(std::string_view id,
                                                              Clock::time_point now) {
  std::lock_guard lock(mu_);
  if (!pending_ || pending_->id != id || now - pending_->registered > kDropLifetime)
    return std::nullopt;
  // The paths are moved out before the reset, which destroys the drop that held them.
  std::vector<std::string> paths = std::move(pending_->paths);
  pending_.reset();
  return paths;
}

std::string announce_native_drop(NativeFileDrops& drops, EventSink& events,
                                 std::vector<std::string> paths, double x, double y) {
  // Registered before the event goes out, so a page that answers at once already finds the drop
  // under its id.
  std::string id = drops.register_drop(std::move(paths));
  std::string payload = "{\"id\":";
  append_json_quoted(payload, id);
  payload += ",\"position\":{\"x\":";
  append_json_float(payload, x);
  payload += ",\"y\":";
  append_json_float(payload, y);
  payload += "},\"physical\":true}";
  (void)events.emit_text(kNativeDropEvent, std::move(payload));
  return id;
}

}  // namespace corvane::services::project_files
