#include "grader_pipeline/key_pool.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

#include "common/log.h"
#include "common/text.h"

namespace quillfen {
namespace {

constexpr double WINDOW_SECONDS = 60.0;
// Sends are spaced by a little more than the window, so that a request that
// takes a moment longer on its way still arrives outside the window of the
// one that left 60 seconds before it.
constexpr double SEND_WINDOW_SECONDS = WINDOW_SECONDS + 1.0;
constexpr double SHORTEST_SLEEP = 0.05;
constexpr double LONGEST_SLEEP = 5.0;
// A run waits for keys that cool down for up to this long; beyond it (a
// quota spent for the day) waiting would only look like a hang.
constexpr double LONGEST_HOLD_WAIT = 60.0;
// The service asks for seconds to minutes (a per-minute quota, an overload);
// a longer delay is a fault on its side and would idle the key until restart.
constexpr double LONGEST_HOLD = 300.0;

std::string key_prefix(const std::string& key) {
  // Printable only: a key refused for its control characters must not break the log line.
  std::string prefix = first_code_points(key, 6);
  for (char& c : prefix) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  }
  return prefix;
}

std::string one_decimal(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", seconds);
  return text;
}

}  // namespace

// Both functions belong together: a substitute clock whose sleep does not advance its now would
// leave the pool's wait loops circling.
GraderClock GraderClock::wall() {
  return {[] { return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count(); },
          [](double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); }};
}

KeyPool::KeyPool(GraderClock clock, std::string api_base_url, GeminiTimeouts timeouts)
    : _clock(std::move(clock)), _api_base_url(std::move(api_base_url)), _timeouts(timeouts) {}

void KeyPool::set_rpm_per_key(long long limit) {
  std::lock_guard lock(_lock);
  _rpm_per_key = std::max(limit, 1LL);
}

void KeyPool::update_keys(const Json& api_keys) {
  std::lock_guard lock(_lock);
  std::vector<std::string> keys;
  if (api_keys.is_array()) {
    for (const Json& item : api_keys) {
      if (!item.is_string()) continue;
      std::string key = trim_white_space(item.get<std::string>());
      if (!key.empty()) keys.push_back(std::move(key));
    }
  }
  _api_keys = keys;
  _key_index = 0;

  std::map<std::string, std::shared_ptr<const GeminiClient>> clients;
  std::map<std::string, std::deque<double>> usage;
  for (const std::string& key : keys) {
    if (clients.count(key) == 0) {
      if (const auto existing = _clients.find(key); existing != _clients.end()) {
        clients[key] = existing->second;
      } else {
        try {
          clients[key] = std::make_shared<const GeminiClient>(key, _api_base_url, _timeouts);
        } catch (const std::exception& error) {
          log_warning("[Grader] API 클라이언트 초기화 실패 (키 앞자리: " + key_prefix(key) + "...): " + error.what());
        }
      }
    }
    if (usage.count(key) == 0) {
      const auto existing = _usage.find(key);
      usage[key] = existing != _usage.end() ? std::move(existing->second) : std::deque<double>{};
    }
  }
  _clients = std::move(clients);
  _usage = std::move(usage);

  // The wire history of a removed key is kept only while it can still matter.
  const double now = _clock.now();
  for (auto it = _sends.begin(); it != _sends.end();) {
    free_at(it->second, now);
    it = it->second.empty() ? _sends.erase(it) : std::next(it);
  }
  // Saving the settings is the teacher's way to say "try again": holds end.
  _holds.clear();

  log_info("[Grader] 활성 API 키 풀 업데이트 완료: 총 " + std::to_string(_api_keys.size()) + "개");
}

// Drops expired entries, then tells when the key has room: now, or the moment its oldest entry
// expires. With a limit of 15 and 15 entries, the oldest at 100, a call at 130 returns 160. The
// caller must hold _lock.
double KeyPool::free_at(std::deque<double>& window, double now) const {
  // An entry exactly a window old no longer counts.
  while (!window.empty() && now - window.front() >= WINDOW_SECONDS) window.pop_front();
  if (static_cast<long long>(window.size()) < _rpm_per_key) return now;
  // Safe to read only because the limit is at least 1: a window that reaches it cannot be empty.
  return window.front() + WINDOW_SECONDS;
}

double KeyPool::held_until(const std::string& key) const {
  const auto hold = _holds.find(key);
  // 0.0 stands for no hold; callers take the maximum with another time or compare with now, where
  // it has no effect.
  return hold == _holds.end() ? 0.0 : hold->second;
}

// Called without _lock held, or every other run would stall for the length of the sleep.
void KeyPool::wait(double seconds) const {
  log_debug("[Grader] 분당 요청 한도 도달, " + one_decimal(seconds) + "초 대기 후 재시도");
  _clock.sleep(std::min(seconds, LONGEST_SLEEP));
}

HandOut KeyPool::next_client(const CancelCheck& cancelled) {
  while (true) {
    if (cancelled && cancelled()) return {PoolOutcome::cancelled, nullptr};
    double pause = 0;
    {
      std::lock_guard lock(_lock);
      // Keys may be listed while no client could be built for any of them; waiting would not help,
      // so this counts as having no key.
      if (_api_keys.empty() || _clients.empty()) return {PoolOutcome::no_key, nullptr};
      const double now = _clock.now();
      bool has_soonest = false;
      double soonest = 0;
      const size_t n = _api_keys.size();
      for (size_t offset = 0; offset < n; ++offset) {
        const std::string& key = _api_keys[(_key_index + offset) % n];
        std::deque<double>& queue = _usage[key];
        // A key the service asked to wait is full until then.
        const double available = std::max(free_at(queue, now), held_until(key));
        if (available <= now) {
          // Booked under the same lock as the check, so two threads cannot both take a key's last
          // place.
          queue.push_back(now);
          ++_hand_outs;
          // The next search starts behind the chosen key: with 3 keys, index 2 and offset 1, slot
          // 0 is served and the index becomes 1.
          _key_index = (_key_index + offset + 1) % n;
          const auto client = _clients.find(key);
          // A key without a client still takes its turn and yields null, which the run has to
          // check for.
          return {PoolOutcome::ready, client != _clients.end() ? client->second : nullptr};
        }
        if (!has_soonest || available < soonest) {
          soonest = available;
          has_soonest = true;
        }
      }
      // A full window frees a place within 60 seconds, so only a hold requested by the service can
      // exceed this bound, and only if no other key is free sooner.
      if (soonest - now > LONGEST_HOLD_WAIT) return {PoolOutcome::held, nullptr};
      pause = std::max(SHORTEST_SLEEP, soonest - now);
    }
    wait(pause);
  }
}

// Looks at this one key and never switches to another. It does not consult the key list, so a run
// can finish with a key that was removed after its hand-out.
PoolOutcome KeyPool::admit_send(const std::string& key, const CancelCheck& cancelled) {
  while (true) {
    if (cancelled && cancelled()) return PoolOutcome::cancelled;
    double pause = 0;
    {
      std::lock_guard lock(_lock);
      const double now = _clock.now();
      const double hold = held_until(key);
      // Tested on the hold alone: a full send window may take up to 61 seconds to open and is
      // waited out, not reported as held.
      if (hold - now > LONGEST_HOLD_WAIT) return PoolOutcome::held;
      std::deque<double>& window = _sends[key];
      while (!window.empty() && now - window.front() >= SEND_WINDOW_SECONDS) window.pop_front();
      double available = hold;
      if (static_cast<long long>(window.size()) >= _rpm_per_key) {
        available = std::max(available, window.front() + SEND_WINDOW_SECONDS);
      }
      if (available <= now) {
        // The place is taken before the request leaves and is not returned if it fails, so the
        // caller should send right after a ready outcome.
        window.push_back(now);
        ++_sent;
        return PoolOutcome::ready;
      }
      pause = std::max(SHORTEST_SLEEP, available - now);
    }
    wait(pause);
  }
}

void KeyPool::hold(const std::string& key, double seconds) {
  if (!(seconds > 0)) return;  // also refuses NaN
  seconds = std::min(seconds, LONGEST_HOLD);
  std::lock_guard lock(_lock);
  const double until = _clock.now() + seconds;
  double& hold = _holds[key];
  hold = std::max(hold, until);
  log_info("[Grader] 서비스가 재시도 대기를 요청해 키 (앞자리: " + key_prefix(key) + "...)를 " + one_decimal(seconds) +
           "초 동안 쓰지 않습니다");
}

// Returns a copy, because a reference would be read outside the lock while update_keys replaces
// the list.
std::vector<std::string> KeyPool::api_keys() const {
  std::lock_guard lock(_lock);
  return _api_keys;
}

long long KeyPool::rpm_per_key() const {
  std::lock_guard lock(_lock);
  return _rpm_per_key;
}

uint64_t KeyPool::hand_out_count() const {
  std::lock_guard lock(_lock);
  return _hand_outs;
}

uint64_t KeyPool::send_count() const {
  std::lock_guard lock(_lock);
  return _sent;
}

}  // namespace quillfen
