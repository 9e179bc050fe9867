#pragma once
// A clock for the grader that only moves when the grader sleeps, so that
// minutes of key-pool behaviour run in milliseconds and exactly.
#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "grader_pipeline/grader.h"

namespace quillfen::testing {

class FakeClock {
 public:
  explicit FakeClock(double start = 1'800'000'000.0, bool yield_on_sleep = false)
      : now_(start), yield_on_sleep_(yield_on_sleep) {}

  double now() const {
    std::lock_guard lock(mutex_);
    return now_;
  }
  void advance(double seconds) {
    std::lock_guard lock(mutex_);
    now_ += seconds;
  }
  // A sleeper wakes at its own wake time; sleepers at once do not add up.
  void sleep(double seconds) {
    {
      std::lock_guard lock(mutex_);
      sleeps_.push_back(seconds);
      now_ = std::max(now_, now_ + seconds);
    }
    // Under many threads, let requests already handed out reach the server
    // before the clock moves on much further.
    if (yield_on_sleep_) std::this_thread::sleep_for(std::chrono::milliseconds(2));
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
  bool yield_on_sleep_;
  std::vector<double> sleeps_;
};

}  // namespace quillfen::testing
