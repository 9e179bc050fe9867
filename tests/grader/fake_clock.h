#pragma once
// A clock for the grader that only moves when the grader sleeps, so that
// minutes of key-pool behaviour run in milliseconds and exactly.
#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "grader_pipeline/grader.h"

namespace quillfen::testing {

class FakeClock {
 public:
  // With `real_pause_ms`, each sleep first really pauses that long, so that
  // requests of other threads already handed out reach their server before
  // the clock moves on.
  explicit FakeClock(double start = 1'800'000'000.0, int real_pause_ms = 0)
      : now_(start), real_pause_ms_(real_pause_ms) {}

  double now() const {
    std::lock_guard lock(mutex_);
    last_reading_ = now_;
    return now_;
  }
  void advance(double seconds) {
    std::lock_guard lock(mutex_);
    now_ += seconds;
  }
  // A sleeper wakes at the time it last read plus its sleep, so threads
  // sleeping at once do not add their sleeps up.
  void sleep(double seconds) {
    if (real_pause_ms_ > 0) std::this_thread::sleep_for(std::chrono::milliseconds(real_pause_ms_));
    std::lock_guard lock(mutex_);
    sleeps_.push_back(seconds);
    now_ = std::max(now_, (last_reading_ ? *last_reading_ : now_) + seconds);
  }
  std::vector<double> sleeps() const {
    std::lock_guard lock(mutex_);
    return sleeps_;
  }
  void clear_sleeps() {
    std::lock_guard lock(mutex_);
    sleeps_.clear();
  }

  GraderClock grader_clock() {
    return {[this] { return now(); }, [this](double seconds) { sleep(seconds); }};
  }

 private:
  mutable std::mutex mutex_;
  double now_;
  int real_pause_ms_;
  static inline thread_local std::optional<double> last_reading_;
  std::vector<double> sleeps_;
};

}  // namespace quillfen::testing
