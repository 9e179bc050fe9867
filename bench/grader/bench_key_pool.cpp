// Hand-outs per second of the key pool with 16 threads and ample capacity.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "common/log.h"
#include "grader_pipeline/grader.h"

using namespace quillfen;

// Measures how fast threads can draw clients from one shared key pool. Each round builds a new
// pool, starts threads that spin on a flag, releases them together and times until the last has
// joined; the median rate is printed.
int main() {
  set_log_sink([](std::string_view) {});
  std::vector<double> rates;
  for (int round = 0; round < 5; ++round) {
    GraderEnvironment environment;
    environment.api_base_url = "https://gemini.example.invalid";
    // A billion per key is far above the 320,000 hand-outs of a round, so the limit itself should
    // not hold a thread back.
    QuillfenGrader pool(Json{"k1", "k2", "k3", "k4", "k5"}, DEFAULT_MODEL_NAME, 1'000'000'000LL, environment);
    constexpr int THREADS = 16;
    constexpr int PER_THREAD = 20000;
    std::atomic<bool> go = false;
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
      threads.emplace_back([&] {
        while (!go) std::this_thread::yield();
        for (int i = 0; i < PER_THREAD; ++i) {
          // Aborts on an empty result, which would otherwise be counted in the rate.
          if (!pool._get_next_client()) std::abort();
        }
      });
    }
    const auto start = std::chrono::steady_clock::now();
    go = true;
    for (auto& thread : threads) thread.join();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    rates.push_back(THREADS * PER_THREAD / seconds);
  }
  std::sort(rates.begin(), rates.end());
  std::printf("cores: %u\n", std::thread::hardware_concurrency());
  std::printf("key pool, 16 threads, 5 keys, ample capacity: median %.0f hand-outs/s (5 rounds of 320000)\n",
              rates[rates.size() / 2]);
  return 0;
}
