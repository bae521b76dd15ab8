/*
 * Looks up named waits and supplies real or hand-moved clocks. A wait comes from the override map
 * or from the scaled default, both read under one shared lock, while changes take it exclusively.
 * ManualClock guards its two instants with its own mutex.
 */
#include "core/timeouts.h"

#include <cmath>

namespace corvane {

Duration Timeouts::get(std::string_view name, Duration dflt) const {
  std::shared_lock lk(mu_);
  if (auto it = overrides_.find(name); it != overrides_.end()) return it->second;
  // Zero and negative defaults pass through unscaled, so the one-millisecond floor below cannot
  // turn them into a real wait.
  if (scale_ == 1.0 || dflt <= Duration::zero()) return dflt;
  // At scale 0.001, five minutes become 300 ms, while 30 ms would become 30 us and is raised to 1
  // ms.
  auto scaled = std::chrono::duration_cast<Duration>(
      std::chrono::duration<double, Duration::period>(static_cast<double>(dflt.count()) * scale_));
  return std::max<Duration>(scaled, std::chrono::milliseconds(1));
}

void Timeouts::set(std::string name, Duration d) {
  std::unique_lock lk(mu_);
  overrides_.insert_or_assign(std::move(name), d);
}

void Timeouts::clear(std::string_view name) {
  std::unique_lock lk(mu_);
  if (auto it = overrides_.find(name); it != overrides_.end()) overrides_.erase(it);
}

void Timeouts::set_scale(double scale) {
  std::unique_lock lk(mu_);
  scale_ = (std::isfinite(scale) && scale > 0) ? scale : 1.0;
}

double Timeouts::scale() const {
  std::shared_lock lk(mu_);
  return scale_;
}

SystemTime RealClock::system_now() const { return std::chrono::system_clock::now(); }
TimePoint RealClock::steady_now() const { return SteadyClock::now(); }

ManualClock::ManualClock() : ManualClock(std::chrono::system_clock::now(), SteadyClock::now()) {}
ManualClock::ManualClock(SystemTime system, TimePoint steady) : system_(system), steady_(steady) {}

SystemTime ManualClock::system_now() const {
  std::lock_guard lk(mu_);
  return system_;
}

TimePoint ManualClock::steady_now() const {
  std::lock_guard lk(mu_);
  return steady_;
}

void ManualClock::advance(Duration d) {
  std::lock_guard lk(mu_);
  system_ += std::chrono::duration_cast<SystemTime::duration>(d);
  steady_ += d;
}

void ManualClock::set_system(SystemTime t) {
  std::lock_guard lk(mu_);
  system_ = t;
}

}  // namespace corvane
