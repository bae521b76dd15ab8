// A fake agent channel for the capacity tests: it answers, refuses to queue, drops its reply,
// answers with the agent's error, or stalls far past any (shortened) reply deadline.
#pragma once

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <variant>

#include "core/timer.h"
#include "services/endpoints/context_capacity.h"

namespace corvane::services::test {

class FakeChannel : public endpoints::ContextChannel {
 public:
  template <class T>
  using Reply = endpoints::ChannelReply<T>;
  enum class Mode { answer, refuse_queue, drop, agent_error, stall };
  Mode mode = Mode::answer;
  bool is_ready = true;
  nlohmann::json facts;                              // what inspect_context answers
  std::string agent_error = "agent says: too long";  // the text Mode::agent_error answers
  std::uint64_t asked_capacity = 0;  // the capacity check_context_capacity was last given
  int asked = 0;                     // how often check_context_capacity was called

  bool ready() const override { return is_ready; }
  Task<Reply<nlohmann::json>> inspect_context() override {
    co_return co_await reply<nlohmann::json>(facts);
  }
  Task<Reply<std::monostate>> check_context_capacity(std::uint64_t capacity) override {
    ++asked;
    asked_capacity = capacity;
    co_return co_await reply<std::monostate>(std::monostate{});
  }

 private:
  template <class T>
  Task<Reply<T>> reply(T value) {
    using Kind = typename Reply<T>::Kind;
    switch (mode) {
      case Mode::answer: co_return Reply<T>{Kind::answered, std::move(value)};
      case Mode::refuse_queue: co_return Reply<T>{Kind::queue_refused, Error::plain("x")};
      case Mode::drop: co_return Reply<T>{Kind::reply_dropped, Error::plain("x")};
      case Mode::agent_error: co_return Reply<T>{Kind::answered, Error::plain(agent_error)};
      case Mode::stall: break;
    }
    co_await sleep(std::chrono::seconds(30));
    co_return Reply<T>{Kind::answered, std::move(value)};
  }
};

}  // namespace corvane::services::test
