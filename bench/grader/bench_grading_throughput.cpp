// Answers per minute through the grading endpoint against the fake model
// service, 3 keys × 30 per minute (a ceiling of 90 per minute), 200 answers
// queued by 16 client threads. The grader's clock runs 10 times faster than
// the wall clock so the run takes seconds; the figures are in that clock.
#include <httplib.h>
#include <QBuffer>
#include <QCoreApplication>
#include <QImage>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "app/http_server.h"
#include "common/log.h"
#include "app/routes.h"
#include "fake_gemini/fake_gemini.h"
#include "grader_pipeline/grader.h"
#include "services/config_manager/config_manager.h"
#include "services/upload_folder/upload_folder.h"
#include "support/png_bytes.h"

using namespace quillfen;
namespace fs = std::filesystem;

int main(int argc, char** argv) {
  QCoreApplication application(argc, argv);  // orderly unload of the image plugins
  set_log_sink([](std::string_view) {});
  constexpr double SPEED = 10.0;
  const auto origin = std::chrono::steady_clock::now();
  auto scaled_now = [origin] {
    return 1'800'000'000.0 + SPEED * std::chrono::duration<double>(std::chrono::steady_clock::now() - origin).count();
  };

  testing::FakeGemini fake(scaled_now);
  fake.start();
  fake.set_default({{"text", testing::FakeGemini::grading_text(3)}, {"delay_ms", 30}});  // a quick model
  const fs::path dir = fs::temp_directory_path() / ("quillfen-bench-" + std::to_string(::getpid()));
  UploadFolder uploads(dir / "uploads");
  ConfigManager config(dir / "config.json", dir / "autosave.json");

  GraderEnvironment environment;
  environment.api_base_url = fake.base_url();
  environment.clock = {scaled_now, [](double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s / SPEED)); }};
  QuillfenGrader grader(Json{"key-1", "key-2", "key-3"}, DEFAULT_MODEL_NAME, 30, environment);
  ServerConfig server_config;
  server_config.port = 0;
  LocalServer server(server_config);
  register_grading_routes(server, grader, config, uploads);
  if (!server.start()) return 1;

  QImage image(1200, 400, QImage::Format_RGB888);
  image.fill(Qt::white);
  const std::string png = testing::png_bytes(image);

  constexpr int ANSWERS = 200;
  std::atomic<int> next = 0, graded = 0;
  const double start = scaled_now();
  std::vector<std::thread> clients;
  for (int t = 0; t < 16; ++t) {
    clients.emplace_back([&] {
      httplib::Client client("127.0.0.1", server.port());
      client.set_read_timeout(600);
      while (next++ < ANSWERS) {
        const auto res = client.Post("/api/grade_cropped", httplib::MultipartFormDataItems{
                                                                {"file", png, "a.png", "image/png"},
                                                                {"rubric", "{\"max_score\": 5}", "", ""}});
        if (res && res->status == 200 && Json::parse(res->body)["score"] == 3) ++graded;
      }
    });
  }
  for (auto& client : clients) client.join();
  const double span = scaled_now() - start;

  std::vector<double> times;
  for (const Json& record : fake.requests()) {
    times.push_back(record["time"].get<double>());
  }
  std::sort(times.begin(), times.end());
  size_t busiest = 0;
  for (size_t i = 0, j = 0; i < times.size(); ++i) {
    while (times[i] - times[j] >= 60.0) ++j;
    busiest = std::max(busiest, i - j + 1);
  }
  // Under a ceiling of 90 per minute, 200 answers leave in three bursts; a
  // key's sends are a window and one second apart, so the last burst cannot
  // leave before 122 s.
  const double ideal = 122.0;
  const double last_start = times.back() - start;
  std::printf("cores: %u\n", std::thread::hardware_concurrency());
  std::printf("grading throughput: %d/%d graded; last request at %.1f s (ideal %.0f s, %.1f%%); all done at %.1f s\n",
              graded.load(), ANSWERS, last_start, ideal, 100.0 * ideal / last_start, span);
  std::printf("  %.1f answers/min over the whole run (200 answers span three windows); busiest 60 s window at the "
              "server: %zu requests (ceiling 90)\n",
              60.0 * ANSWERS / span, busiest);
  server.stop();
  fake.stop();
  fs::remove_all(dir);
  return graded == ANSWERS ? 0 : 1;
}
