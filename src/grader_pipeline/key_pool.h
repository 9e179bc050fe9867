#pragma once
// The pool of API keys: one client per key, handed out in turn and at most
// `rpm_per_key` times per key in any 60 seconds; and, where the promise must
// hold, at the wire: a per-key gate that lets at most as many requests leave
// in any 60 seconds and keeps a key back while the service asked it to wait.
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/json.h"
#include "grader_pipeline/gemini_client.h"
#include "common/settings_defaults.h"

namespace quillfen {

// Time as the pool sees it: the wall clock in seconds with fraction, and a
// sleep. Tests inject a fake pair so that minutes of pool behaviour run in
// milliseconds and exactly.
struct GraderClock {
  std::function<double()> now;
  std::function<void(double seconds)> sleep;
  static GraderClock wall();
};

// Asked before every wait and every send: true once nobody will read the
// result (the client of the grading request has gone). Empty: never.
using CancelCheck = std::function<bool()>;

enum class PoolOutcome {
  ready,
  no_key,     // no key, or no key with a client
  cancelled,  // the cancel check said so
  held,       // every key is held back by the service for longer than a minute
};

struct HandOut {
  PoolOutcome outcome = PoolOutcome::no_key;
  // Null for a key without client (its turn still counts) and for every
  // outcome but `ready`.
  std::shared_ptr<const GeminiClient> client;
};

class KeyPool {
 public:
  KeyPool(GraderClock clock, std::string api_base_url, GeminiTimeouts timeouts);

  // Limit of hand-outs and of sends per key, at least 1; histories stay.
  void set_rpm_per_key(long long limit);
  // Replaces the key list; keeps the clients and hand-out history of keys
  // that stay, and ends every hold. Non-texts and blank texts are skipped,
  // the rest trimmed.
  void update_keys(const Json& api_keys);

  // The next client in rotation; waits (outside the lock, in sleeps of at
  // most 5 s) while every key is at its limit or held back.
  HandOut next_client(const CancelCheck& cancelled = {});
  // Called just before a request of `key` leaves: waits until the key has
  // sent fewer than `rpm_per_key` requests in the last 60 s and is not held
  // back, then counts this one as sent. A hold of more than a minute answers
  // `held` at once; the caller may try another key.
  PoolOutcome admit_send(const std::string& key, const CancelCheck& cancelled = {});
  // The service asked `key` to wait `seconds`: no request of it leaves before
  // then. A hold lasts five minutes at most.
  void hold(const std::string& key, double seconds);

  std::vector<std::string> api_keys() const;
  long long rpm_per_key() const;
  uint64_t hand_out_count() const;
  uint64_t send_count() const;

 private:
  // Ages a rolling window and answers when it next has room (now when it has).
  double free_at(std::deque<double>& window, double now) const;
  double held_until(const std::string& key) const;
  void wait(double seconds) const;

  GraderClock _clock;
  std::string _api_base_url;
  GeminiTimeouts _timeouts;

  mutable std::mutex _lock;
  std::vector<std::string> _api_keys;
  long long _rpm_per_key = DEFAULT_RPM_PER_KEY;
  size_t _key_index = 0;
  std::map<std::string, std::shared_ptr<const GeminiClient>> _clients;
  // Hand-out times per key, the rotation's own measure.
  std::map<std::string, std::deque<double>> _usage;
  // Send times and holds per key. They outlive a key's removal from the
  // list: the service remembers what it received even if the pool forgot.
  std::map<std::string, std::deque<double>> _sends;
  std::map<std::string, double> _holds;
  uint64_t _hand_outs = 0;
  uint64_t _sent = 0;
};

}  // namespace quillfen
