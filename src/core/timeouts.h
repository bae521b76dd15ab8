// Named waits and the clock, both replaceable so that tests run in milliseconds.
//
// Every time-out and interval of the product is asked for by name with its production default:
//
//   auto idle = timeouts.get("prompt.idle", std::chrono::minutes(5));
//
// A Timeouts object scales every default by a global factor (tests set it to, say, 0.001) and
// lets single names be overridden; an override is returned exactly as given (not scaled). A
// scaled non-zero default never drops below one millisecond, so nothing becomes a busy loop.
//
// Clock gives "now" for timestamps and deadlines computed by hand: RealClock reads the system,
// ManualClock only moves when a test moves it.
//
// Thread safety: Timeouts and ManualClock may be read and changed from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>

namespace corvane {

using SteadyClock = std::chrono::steady_clock;
using Duration = SteadyClock::duration;

// Whole milliseconds for records and logs; a negative span (a clock read out of order) is 0.
inline std::uint64_t whole_ms(Duration d) {
  if (d <= Duration::zero()) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}
using TimePoint = SteadyClock::time_point;
using SystemTime = std::chrono::system_clock::time_point;

class Timeouts {
 public:
  Timeouts() = default;
  explicit Timeouts(double scale) { set_scale(scale); }

  // The override for `name` if one is set, else `dflt` times the scale.
  // A scale that is not a positive finite number counts as 1.
  Duration get(std::string_view name, Duration dflt) const;

  void set(std::string name, Duration d);
  void clear(std::string_view name);
  void set_scale(double scale);
  double scale() const;

 private:
  mutable std::shared_mutex mu_;
  double scale_ = 1.0;
  std::map<std::string, Duration, std::less<>> overrides_;
};

class Clock {
 public:
  virtual ~Clock() = default;
  virtual SystemTime system_now() const = 0;
  virtual TimePoint steady_now() const = 0;
};

class RealClock final : public Clock {
 public:
  SystemTime system_now() const override;
  TimePoint steady_now() const override;
};

// Starts at the real current time (or at the given instants) and then stands still.
class ManualClock final : public Clock {
 public:
  ManualClock();
  ManualClock(SystemTime system, TimePoint steady);

  SystemTime system_now() const override;
  TimePoint steady_now() const override;

  // Moves both clocks forward by `d`.
  void advance(Duration d);
  // Sets the wall clock alone (it may jump backwards, as a real one can).
  void set_system(SystemTime t);

 private:
  mutable std::mutex mu_;
  SystemTime system_;
  TimePoint steady_;
};

}  // namespace corvane
