// Events from the native side (and from pages) to every page, the pages of one window, and the
// in-process listeners.
#include <spdlog/spdlog.h>

#include <boost/container/small_vector.hpp>

#include "platform/shell/window_server_impl.h"

namespace corvane::shell {

using nlohmann::json;

// Accepts ASCII letters, digits and - / : _ only: "fs/change:done" passes, while "a.b", a space or
// a byte outside ASCII is refused. Letting a quote or backslash through would break the frames
// that emit_text_frame builds by hand.
bool is_valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '/' || c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// A null `only_label` means every page. An invalid name is only logged, as there is no status to
// return. Listeners get the caller's own `payload`, so the value need not be parsed back from the
// frame.
void WindowServer::Impl::emit_frame(const std::string* only_label, std::string_view event,
                                    const json& payload, bool to_listeners) {
  if (!is_valid_event_name(event)) {
    spdlog::debug("dropped event with invalid name");
    return;
  }
  json frame = json::object();
  frame["event"] = event;
  frame["payload"] = payload;
  push_frame(only_label, std::make_shared<const std::string>(json_frame_text(frame)));
  if (to_listeners) notify_listeners(event, &payload, std::nullopt);
}

// `payload` must already be JSON text: it is pasted into the frame as it stands, which spares a
// parse and a dump when only pages receive it. Unlike emit_frame, this reports a refused name to
// the caller.
Status WindowServer::Impl::emit_text_frame(const std::string* only_label, std::string_view event,
                                           std::string payload) {
  if (!is_valid_event_name(event)) return Error::plain("invalid event name");
  if (stopped) return Error::plain("window server stopped");
  // Event names hold no character that JSON escapes, so the name is quoted as it stands.
  std::string frame;
  // The fixed parts take 10 + 12 + 1 = 23 bytes, so 24 spare bytes let the frame be built in one
  // allocation.
  frame.reserve(event.size() + payload.size() + 24);
  frame += "{\"event\":\"";
  frame += event;
  frame += "\",\"payload\":";
  // Kept as an offset, not a view, because the string is moved below and its characters may move
  // with it. For event "tick" the payload starts at 10 + 4 + 12 = 26.
  const std::size_t payload_at = frame.size();
  frame += payload;
  frame += '}';
  auto text = std::make_shared<const std::string>(std::move(frame));
  push_frame(only_label, text);
  // The view points into `text`, which this function holds until the listeners have returned.
  notify_listeners(event, nullptr, std::string_view(*text).substr(payload_at, payload.size()));
  return Status();
}

void WindowServer::Impl::push_frame(const std::string* only_label,
                                    const std::shared_ptr<const std::string>& text) {
  // Pushed from any thread: the connections are locked only inside a hold (ConnectionHolds).
  holds->run([&] {
    // Most pushes reach one page or a few: the targets stay on the stack.
    boost::container::small_vector<std::shared_ptr<IpcConnection>, 4> targets;
    {
      // The lock covers only the collecting of targets. Each weak pointer that still locks becomes
      // a shared one, so a connection cannot vanish before its enqueue, which runs without
      // conn_mu. All targets share the one frame text.
      std::lock_guard lock(conn_mu);
      for (auto& [id, weak] : connections)
        if (auto c = weak.lock())
          if (!only_label || c->label() == *only_label) targets.push_back(std::move(c));
    }
    for (auto& c : targets) c->enqueue(text, /*event=*/true);
  });
}

namespace {

// An event has a listener or two: they stay on the stack.
template <class Fn>
using ListenerList = boost::container::small_vector<std::shared_ptr<Fn>, 2>;

template <class Fn, class Payload>
void call_listeners(const ListenerList<Fn>& fns, std::string_view event, const Payload& payload) {
  // A listener that throws a std::exception is logged and the loop goes on, so it does not keep
  // the event from the listeners after it.
  for (auto& fn : fns) {
    try {
      (*fn)(event, payload);
    } catch (const std::exception& e) {
      spdlog::error("event listener for {} threw: {}", event, e.what());
    }
  }
}

}  // namespace

// Value listeners get `value` (or the parsed text), text listeners `text` (or the value's
// compact text); each form is made only when someone listens in it.
void WindowServer::Impl::notify_listeners(std::string_view event, const json* value,
                                          std::optional<std::string_view> text) {
  ListenerList<EventListener> fns;
  ListenerList<TextEventListener> text_fns;
  {
    // The functions are copied out as shared pointers and called after the lock is released, so a
    // listener may itself call listen or unlisten, which take the same lock.
    std::lock_guard lock(listener_mu);
    for (auto& l : listeners) {
      if (l.event != event) continue;
      if (l.fn) fns.push_back(l.fn);
      if (l.text_fn) text_fns.push_back(l.text_fn);
    }
  }
  if (fns.empty() && text_fns.empty()) return;
  json parsed;
  if (!fns.empty() && !value) {
    // Text that is not JSON yields a discarded value here instead of an exception. `parsed` lives
    // in this scope because `value` points at it until the calls are over.
    parsed = json::parse(*text, nullptr, /*allow_exceptions=*/false);
    value = &parsed;
  }
  std::string dumped;
  if (!text_fns.empty() && !text) {
    dumped = json_frame_text(*value);
    text = dumped;
  }
  call_listeners(fns, event, *value);
  call_listeners(text_fns, event, *text);
}

// ---------------------------------------------------------------------------------------------

void WindowServer::emit(std::string_view event, const nlohmann::json& payload) {
  impl_->emit_frame(nullptr, event, payload);
}

void WindowServer::emit_to(std::string_view label, std::string_view event,
                           const nlohmann::json& payload) {
  std::string l(label);
  impl_->emit_frame(&l, event, payload);
}

void WindowServer::emit_to_pages(std::string_view event, const nlohmann::json& payload) {
  impl_->emit_frame(nullptr, event, payload, /*to_listeners=*/false);
}

Status WindowServer::emit_text(std::string_view event, std::string payload_json) {
  return impl_->emit_text_frame(nullptr, event, std::move(payload_json));
}

// The label narrows the pages only: in-process listeners for `event` are called as well, and are
// not told the label.
Status WindowServer::emit_text_to(std::string_view label, std::string_view event,
                                  std::string payload_json) {
  std::string l(label);
  return impl_->emit_text_frame(&l, event, std::move(payload_json));
}

// The counter is read and advanced under listener_mu, so two threads cannot get the same id. Of
// the two function slots in an entry just one is filled, and notify_listeners tells the kinds
// apart by which one is null.
WindowServer::ListenerId WindowServer::listen(std::string event, EventListener listener) {
  std::lock_guard lock(impl_->listener_mu);
  ListenerId id = impl_->next_listener++;
  impl_->listeners.push_back(
      {id, std::move(event), std::make_shared<EventListener>(std::move(listener)), nullptr});
  return id;
}

WindowServer::ListenerId WindowServer::listen_text(std::string event,
                                                  TextEventListener listener) {
  std::lock_guard lock(impl_->listener_mu);
  ListenerId id = impl_->next_listener++;
  impl_->listeners.push_back(
      {id, std::move(event), nullptr, std::make_shared<TextEventListener>(std::move(listener))});
  return id;
}

// An unknown id removes nothing. A notification that has already copied the listener can still
// call it after this returns, so whatever the listener refers to must outlive such a call.
void WindowServer::unlisten(ListenerId id) {
  std::lock_guard lock(impl_->listener_mu);
  std::erase_if(impl_->listeners, [id](const Impl::Listener& l) { return l.id == id; });
}

}  // namespace corvane::shell
