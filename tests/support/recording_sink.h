// An EventSink that keeps every emission for a test to look at afterwards. Thread-safe: the
// services under test emit from their own tasks and threads.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/event_sink.h"
#include "core/json_strict.h"

namespace corvane::test {

class RecordingSink : public EventSink {
 public:
  void emit(std::string_view event, const nlohmann::json& payload) override {
    Hook hook;
    {
      std::lock_guard lock(mu_);
      events_.emplace_back(std::string(event), payload);
      hook = hook_;
    }
    if (hook) hook(event, payload);
  }

  // Called with each emit() once it is kept, outside the sink's lock, on the emitting thread:
  // a test that blocks there holds the emitting task in the moment just after it published.
  using Hook = std::function<void(std::string_view event, const nlohmann::json& payload)>;
  void on_emit(Hook hook) {
    std::lock_guard lock(mu_);
    hook_ = std::move(hook);
  }

  // A text payload is kept as its value (in events()) and as the text itself (in texts()).
  // refuse_text makes every later emit_text fail without keeping anything.
  Status emit_text(std::string_view event, std::string payload_json) override {
    TextHook hook;
    {
      std::lock_guard lock(mu_);
      if (refuse_text_) return Error::plain(refuse_text_message_);
      auto value = parse_json_strict(payload_json);
      if (!value) return Status(std::move(value).error());
      events_.emplace_back(std::string(event), *value);
      texts_.emplace_back(std::string(event), payload_json);
      hook = text_hook_;
    }
    if (hook) hook(event, payload_json);
    return Status();
  }
  // Called with each kept emit_text() and its very text, outside the sink's lock, on the
  // emitting thread (as the window server's in-process listeners are).
  using TextHook = std::function<void(std::string_view event, std::string_view payload)>;
  void on_emit_text(TextHook hook) {
    std::lock_guard lock(mu_);
    text_hook_ = std::move(hook);
  }
  void refuse_text(std::string message) {
    std::lock_guard lock(mu_);
    refuse_text_ = true;
    refuse_text_message_ = std::move(message);
  }
  void accept_text() {
    std::lock_guard lock(mu_);
    refuse_text_ = false;
  }
  std::vector<std::pair<std::string, std::string>> texts() const {
    std::lock_guard lock(mu_);
    return texts_;
  }

  // Every emission so far, in order: (event name, payload).
  std::vector<std::pair<std::string, nlohmann::json>> events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::vector<std::string> names() const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& e : events_) out.push_back(e.first);
    return out;
  }
  std::vector<nlohmann::json> payloads(std::string_view event) const {
    std::lock_guard lock(mu_);
    std::vector<nlohmann::json> out;
    for (const auto& [name, payload] : events_)
      if (name == event) out.push_back(payload);
    return out;
  }
  void clear() {
    std::lock_guard lock(mu_);
    events_.clear();
    texts_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, nlohmann::json>> events_;
  std::vector<std::pair<std::string, std::string>> texts_;
  Hook hook_;
  TextHook text_hook_;
  bool refuse_text_ = false;
  std::string refuse_text_message_;
};

}  // namespace corvane::test
