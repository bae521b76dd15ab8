// The one error type of Corvane and the Result<T> that carries it.
//
// Every fallible operation returns Result<T>: either a value or an Error. Exceptions are not
// part of any interface; where third-party code throws (nlohmann, Asio with use_awaitable), the
// module that calls it catches at its own edge and converts to Error. The command dispatcher
// and the database thread catch anything that still escapes, so a stray exception fails one
// request and never the process.
//
// Error texts follow one convention: a domain error is an upper-case code, a colon, a blank and
// a Chinese explanation ("RUN_STALE: 执行记录已更新"), or the bare code; an infrastructure error
// keeps the underlying English text and has no code.
//
// A caller that acts on one particular failure (a time-out, a cancelled search, a missing file)
// reads its reason, never its text: the text is for people and may be reworded or translated.
#pragma once

#include <cassert>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace corvane {

// Why an error happened, for the callers that decide by it. Each producer declares its reasons
// as inline constants beside its texts; an error points at one, so a reason is compared by
// identity and is never shown. The name is for logs and test output.
struct ErrorReason {
  std::string_view name;
};

struct Error {
  std::string code;     // upper-case code, or empty for an infrastructure error
  std::string message;  // explanation for the user, or the underlying English text
  const ErrorReason* reason = nullptr;  // set by producers whose failure a caller acts on

  Error() = default;
  Error(std::string code_, std::string message_)
      : code(std::move(code_)), message(std::move(message_)) {}

  // An error without a code: the text is shown as it stands.
  static Error plain(std::string text) { return Error({}, std::move(text)); }
  static Error plain(std::string text, const ErrorReason& why) {
    Error e({}, std::move(text));
    e.reason = &why;
    return e;
  }
  // An error with a code and no message: the code is shown as it stands.
  static Error bare(std::string code) { return Error(std::move(code), {}); }
  // Parses the window form back: "CODE: message", a bare "CODE", or plain text.
  static Error from_text(std::string_view text);

  // The window form: "CODE: message", "CODE" when there is no message, else the message.
  std::string text() const;

  bool is(std::string_view c) const { return code == c; }
  bool is(const ErrorReason& why) const { return reason == &why; }
  bool operator==(const Error&) const = default;
};

// Tag so that `return fail(...)` converts to any Result<T>.
struct Failure {
  Error error;
};
inline Failure fail(Error e) { return Failure{std::move(e)}; }
inline Failure fail(std::string code, std::string message) {
  return Failure{Error(std::move(code), std::move(message))};
}
inline Failure fail_plain(std::string text) { return Failure{Error::plain(std::move(text))}; }

// A value or an error. The error type is Error everywhere except where a protocol has its own
// error shape that callers pass on unchanged (the agent's JSON-RPC errors): those name it as E.
template <class T, class E = Error>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  using error_type = E;

  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT(implicit)
  Result(Failure f)  // NOLINT(implicit)
    requires std::is_same_v<E, Error>
      : v_(std::in_place_index<1>, std::move(f.error)) {}
  Result(E e) : v_(std::in_place_index<1>, std::move(e)) {}  // NOLINT(implicit)
  template <class U>
    requires(std::is_constructible_v<T, U&&> && !std::is_same_v<std::decay_t<U>, T> &&
             !std::is_same_v<std::decay_t<U>, E> &&
             !std::is_same_v<std::decay_t<U>, Failure> &&
             !std::is_same_v<std::decay_t<U>, Result>)
  Result(U&& u) : v_(std::in_place_index<0>, T(std::forward<U>(u))) {}  // NOLINT(implicit)

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & {
    assert(ok());
    return std::get<0>(v_);
  }
  const T& value() const& {
    assert(ok());
    return std::get<0>(v_);
  }
  T&& value() && {
    assert(ok());
    return std::get<0>(std::move(v_));
  }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const E& error() const& {
    assert(!ok());
    return std::get<1>(v_);
  }
  E&& error() && {
    assert(!ok());
    return std::get<1>(std::move(v_));
  }

  T value_or(T fallback) const& { return ok() ? std::get<0>(v_) : std::move(fallback); }

 private:
  std::variant<T, E> v_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  using value_type = void;
  using error_type = E;
  Result() = default;
  Result(Failure f)  // NOLINT(implicit)
    requires std::is_same_v<E, Error>
      : e_(std::move(f.error)) {}
  Result(E e) : e_(std::move(e)) {}  // NOLINT(implicit)

  bool ok() const { return !e_.has_value(); }
  explicit operator bool() const { return ok(); }
  void value() const { assert(ok()); }
  const E& error() const& {
    assert(!ok());
    return *e_;
  }
  E&& error() && {
    assert(!ok());
    return std::move(*e_);
  }

 private:
  std::optional<E> e_;
};

using Status = Result<void>;
inline Status ok_status() { return {}; }

}  // namespace corvane
