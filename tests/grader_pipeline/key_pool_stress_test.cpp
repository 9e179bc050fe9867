// Many threads taking clients at once, on a fake clock that the pool's own
// sleeps move: no key is ever handed out more than its limit in any 60 s.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <thread>

#include "grader_pipeline/fake_clock.h"
#include "grader_pipeline/grader.h"

namespace quillfen {
namespace {

// The last time this thread's pool pass read: the time of its hand-out.
thread_local double last_reading = 0;

TEST(KeyPoolStress, SixteenThreadsNeverExceedTheLimitInAnyWindow) {
  testing::FakeClock clock;
  GraderEnvironment environment;
  environment.api_base_url = "https://gemini.example.invalid";
  environment.clock = {[&clock] { return last_reading = clock.now(); }, [&clock](double s) { clock.sleep(s); }};
  constexpr int LIMIT = 4;
  QuillfenGrader pool(Json{"k1", "k2", "k3", "k2"}, DEFAULT_MODEL_NAME, LIMIT, std::move(environment));

  constexpr int THREADS = 16;
  constexpr int HAND_OUTS = 250;
  std::mutex record_mutex;
  std::map<std::string, std::vector<double>> times;
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < HAND_OUTS; ++i) {
        const auto client = pool._get_next_client();
        ASSERT_NE(client, nullptr);
        std::lock_guard lock(record_mutex);
        times[client->api_key()].push_back(last_reading);
        // Meanwhile a settings change may land; the pool must stay consistent.
        if (t == 0 && i % 20 == 0) pool.update_keys(Json{"k1", "k2", "k3", "k2"});
      }
    });
  }
  for (auto& thread : threads) thread.join();

  size_t total = 0;
  for (auto& [key, list] : times) {
    std::sort(list.begin(), list.end());
    total += list.size();
    for (size_t i = LIMIT; i < list.size(); ++i) {
      ASSERT_GE(list[i] - list[i - LIMIT], 60.0) << key << " hand-out " << i;
    }
  }
  EXPECT_EQ(total, static_cast<size_t>(THREADS * HAND_OUTS));
  EXPECT_EQ(times.size(), 3u);
}

}  // namespace
}  // namespace quillfen
