// What keeping connections alive is worth to the model client: 300 requests
// of a 150 KB body (a typical answer crop) in a row to the fake model
// service, over one kept-alive connection and with a fresh connection each.
// The client refuses to resend a body on its own; this shows it kept reuse.
#include <QCoreApplication>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

#include "common/log.h"
#include "fake_gemini/fake_gemini.h"
#include "grader_pipeline/gemini_client.h"

using namespace quillfen;

namespace {

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication application(argc, argv);
  set_log_sink([](std::string_view) {});
  testing::FakeGemini fake;
  if (!fake.start()) return 1;
  fake.set_default({{"text", "{}"}});
  const std::string body = GeminiClient::request_body("채점 기준", "지시문", std::string(150'000, 'A'), "image/png");

  constexpr int REQUESTS = 300;
  const auto timed = [&](auto&& request) {
    std::vector<double> times;
    for (int i = 0; i < REQUESTS; ++i) {
      const auto start = std::chrono::steady_clock::now();
      request();
      times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    return median(times);
  };
  GeminiClient kept("bench-key", fake.base_url());
  const double reused = timed([&] { kept.generate_content("m", body); });
  const double fresh = timed([&] { GeminiClient("bench-key", fake.base_url()).generate_content("m", body); });

  std::vector<int> ports;
  for (const Json& record : fake.requests()) ports.push_back(record["client_port"].get<int>());
  const auto distinct = [](std::vector<int> list) {
    std::sort(list.begin(), list.end());
    return std::unique(list.begin(), list.end()) - list.begin();
  };
  std::printf("model client, %d requests of %zu KB each, median per request:\n", REQUESTS, body.size() / 1000);
  std::printf("  kept-alive connection: %.3f ms over %td connection(s)\n", reused,
              distinct({ports.begin(), ports.begin() + REQUESTS}));
  std::printf("  fresh connection each: %.3f ms over %td connections (%.2fx the kept-alive time; plain TCP on "
              "loopback, a TLS handshake to the real service costs far more)\n",
              fresh, distinct({ports.begin() + REQUESTS, ports.end()}), fresh / reused);
  fake.stop();
  return 0;
}
