#pragma once
// A clock for the grader that only moves when the grader sleeps, so that
// minutes of key-pool behaviour run in milliseconds and exactly.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "grader_pipeline/grader.h"

namespace quillfen::testing {

class FakeClock {
 public:
  explicit FakeClock(double start = 1'800'000'000.0) : now_(start) {}

  // Runs before a sleep moves the clock: a test with many threads waits
  // there until requests already sent have reached their server. Should
  // anyone read the clock meanwhile (to send one more), it runs again.
  std::function<void()> before_advance;

  double now() const {
    std::lock_guard lock(mutex_);
    last_reading_ = now_;
    ++readings_;
    return now_;
  }
  // The time without counting as a reading: for the server's stamps.
  double peek() const {
    std::lock_guard lock(mutex_);
    return now_;
  }
  void advance(double seconds) {
    std::lock_guard lock(mutex_);
    now_ += seconds;
  }
  // A sleeper wakes at the time it last read plus its sleep, so threads
  // sleeping at once do not add their sleeps up.
  void sleep(double seconds) {
    std::unique_lock lock(mutex_);
    if (before_advance) {
      while (true) {
        const uint64_t seen = readings_;
        lock.unlock();
        before_advance();
        lock.lock();
        if (readings_ == seen) break;
      }
    }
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
  static inline thread_local std::optional<double> last_reading_;
  std::vector<double> sleeps_;
  mutable uint64_t readings_ = 0;
};

}  // namespace quillfen::testing
