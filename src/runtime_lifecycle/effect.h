// Cleanup actions of the runtime lifecycle tree, and the error family of the tree.
//
// A ScopeEffect is an owned, one-shot cleanup (stop a connection task, end an agent's process
// group, join a mock's reply tasks). It is registered on a RuntimeScope under a name and runs
// only when that scope is disposed, at most once; an effect that is refused by a closed scope is
// destroyed without running.
//
// Errors of the tree are core Errors whose `code` is one of the codes below and whose `message`
// is the summary. The tree's text form of an error is the summary alone: report
// `error.message` upward, not Error::text() (which would prefix the code).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "core/error.h"
#include "core/task.h"

namespace corvane::runtime_lifecycle {

inline constexpr std::string_view kScopeClosedCode = "RUNTIME_SCOPE_CLOSED";
inline constexpr std::string_view kScopeClosedSummary = "runtime scope no longer accepts resources";
inline constexpr std::string_view kInvalidTransitionCode = "RUNTIME_INVALID_TRANSITION";
inline constexpr std::string_view kUnknownDependencyCode = "RUNTIME_UNKNOWN_DEPENDENCY";
inline constexpr std::string_view kUnknownDependencySummary =
    "readiness signal does not belong to this barrier";
inline constexpr std::string_view kReadinessFailedCode = "RUNTIME_READINESS_FAILED";
inline constexpr std::string_view kReadinessFailedSummary = "required readiness has already failed";
inline constexpr std::string_view kCleanupTaskFailedCode = "RUNTIME_CLEANUP_TASK_FAILED";
inline constexpr std::string_view kCleanupTaskFailedSummary = "Runtime cleanup did not complete";
// The pseudo-resource a failed disposal task is reported under.
inline constexpr std::string_view kCleanupResource = "runtime-cleanup";

// An error of the tree: code and summary.
inline Error lifecycle_error(std::string_view code, std::string summary) {
  return Error(std::string(code), std::move(summary));
}

// The debug form: RuntimeLifecycleError { code: "...", summary: "..." }.
std::string lifecycle_error_debug(const Error& error);

class ScopeEffect {
 public:
  virtual ~ScopeEffect() = default;
  // Runs the cleanup. Called at most once, by the disposal of the scope that owns the effect;
  // the effect object stays alive until the returned task has finished.
  virtual Task<Status> cleanup() = 0;
};

using ScopeEffectPtr = std::unique_ptr<ScopeEffect>;

namespace detail {
template <class F>
class FunctionEffect final : public ScopeEffect {
 public:
  explicit FunctionEffect(F f) : f_(std::move(f)) {}
  Task<Status> cleanup() override { return f_(); }

 private:
  F f_;
};
}  // namespace detail

// An effect from a callable returning Task<Status>. The callable (and its captures) lives as
// long as the effect, which outlives the cleanup task, so a coroutine lambda may capture.
template <class F>
ScopeEffectPtr make_effect(F f) {
  static_assert(std::is_same_v<std::invoke_result_t<F&>, Task<Status>>,
                "an effect's callable returns Task<Status>");
  return std::make_unique<detail::FunctionEffect<F>>(std::move(f));
}

}  // namespace corvane::runtime_lifecycle
