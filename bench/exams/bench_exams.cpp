// The exam library at a teacher's full year: 200 exams of 300 students and
// five questions each, every answer graded with a transcript and a reason.
// Medians of repeated runs through the real routes on a loopback server:
//   list    GET /api/exams (the summaries only)
//   open    GET /api/exams/<id> (one whole exam)
//   switch  POST the open exam, then GET another (what the front end does)
//   start   building the library over the folder (index read)
//   rebuild the same with the index lost (every exam read once)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "app/http_server.h"
#include "app/routes.h"
#include "common/log.h"
#include "services/exam_library/exam_library.h"
#include "support/test_support.h"

namespace {

using quillfen::Json;
using Clock = std::chrono::steady_clock;

constexpr int EXAMS = 200;
constexpr int STUDENTS = 300;
constexpr int QUESTIONS = 5;

// Every exam gets the same content except for the hash in its page filenames, so the exams are
// about equal in size and a time does not depend on which one is picked.
Json session_of(int exam) {
  Json questions = Json::array();
  for (int q = 0; q < QUESTIONS; ++q) {
    questions.push_back({{"id", "q" + std::to_string(q)}, {"name", std::to_string(q + 1) + "번"}, {"max_score", 10},
                         {"model", "광합성은 엽록체에서 빛에너지를 화학에너지로 바꾸는 과정이다."},
                         {"rules", {"엽록체를 언급하면 2점", "포도당 대신 녹말도 인정"}},
                         {"region", {{"x", 0.1}, {"y", 0.1 + q * 0.15}, {"w", 0.8}, {"h", 0.12}}}});
  }
  Json pages = Json::array();
  Json students = Json::object();
  Json results = Json::object();
  Json confirmed = Json::object();
  char hash[9];
  // Eight hex digits and the terminator fill the nine bytes: exam 0 gives 00001000 and exam 199
  // gives 000010c7.
  std::snprintf(hash, sizeof hash, "%08x", 0x1000 + exam);
  for (int s = 0; s < STUDENTS; ++s) {
    const std::string id = std::to_string(s + 1);
    pages.push_back({{"id", s + 1}, {"filename", "student_" + std::string(hash) + "_" + std::to_string(s) + ".png"}});
    // Thirty students make a class, both numbers counting from 1: s = 299 lands in class 10 as
    // number 30.
    students[id] = {{"class", std::to_string(s / 30 + 1) + "반"}, {"number", std::to_string(s % 30 + 1)}, {"name", "김하늘"}};
    for (int q = 0; q < QUESTIONS; ++q) {
      // Indexing creates the student's object at the first question. The score cycles through 0 to
      // 10, so it stays within the max_score of 10.
      results[id]["q" + std::to_string(q)] = {
          {"score", (s + q) % 11}, {"reason", "핵심 개념인 엽록체와 빛에너지를 정확히 서술했으나 화학에너지로의 전환 설명이 부족함"},
          {"ocr_text", "엽록체에서 빛에너지를 받아 물과 이산화탄소로 포도당을 만든다. 이때 산소가 나온다."},
          {"wrong", Json::array()}, {"ambiguous", Json::array({"엽녹체"})}, {"rubric_key", "k1"}, {"page", "student_x.png"}};
      // A third of the answers are confirmed, at the score they were given. Five questions in a
      // row always hit a multiple of 3, so each student has one or two: s = 0 confirms q0 and q3,
      // s = 1 only q2.
      if ((s + q) % 3 == 0) confirmed[id]["q" + std::to_string(q)] = (s + q) % 11;
    }
  }
  return {{"version", 1}, {"questions", questions}, {"pages", pages}, {"students", students}, {"offsets", Json::object()},
          {"results", results}, {"overrides", Json::object()}, {"confirmed", confirmed}, {"earlier", Json::object()}, {"run", nullptr}};
}

double ms_since(Clock::time_point start) { return std::chrono::duration<double, std::milli>(Clock::now() - start).count(); }

// Sorts its own copy, so the caller's runs keep their order. The list must not be empty; an even
// count gives the upper of the two middle values, the sixth smallest of 10.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// The first field is the one-minute average; the result stays 0 where the file cannot be read.
double load_average() {
  std::ifstream in("/proc/loadavg");
  double one = 0;
  in >> one;
  return one;
}

}  // namespace

int main() {
  quillfen::set_log_sink([](std::string_view) {});
  quillfen::testing::TempDir dir;
  const auto uploads = dir / "static/uploads";
  std::filesystem::create_directories(uploads);
  std::vector<std::string> ids;
  size_t exam_bytes = 0;
  {
    // This library lives only in this block, so it is gone before the timed ones open the same
    // folder.
    quillfen::ExamLibrary library(dir / "exams", uploads);
    for (int e = 0; e < EXAMS; ++e) {
      const auto made = library.create("시험 " + std::to_string(e + 1), session_of(e), Json(12));
      if (!made.ok()) return std::fprintf(stderr, "create failed\n"), 1;
      ids.push_back(made.value()["id"]);
    }
    exam_bytes = std::filesystem::file_size(dir / "exams" / (ids[0] + ".json"));
  }
  std::printf("exam library: %d exams x %d students x %d questions, one exam %.1f MB on disk, load %.2f\n", EXAMS, STUDENTS,
              QUESTIONS, exam_bytes / 1e6, load_average());

  std::vector<double> start_ms;
  for (int i = 0; i < 5; ++i) {
    const auto t = Clock::now();
    quillfen::ExamLibrary library(dir / "exams", uploads);
    // The time is taken before the library goes out of scope, so its destruction is not counted.
    start_ms.push_back(ms_since(t));
  }
  std::vector<double> rebuild_ms;
  for (int i = 0; i < 3; ++i) {
    // Removed in each round, outside the timed part, so that no round finds an index left by the
    // one before.
    std::filesystem::remove(dir / "exams/index.json");
    const auto t = Clock::now();
    quillfen::ExamLibrary library(dir / "exams", uploads);
    rebuild_ms.push_back(ms_since(t));
  }

  // Declared before the server whose routes use it, so it is destroyed after the server on every
  // return path.
  quillfen::ExamLibrary library(dir / "exams", uploads);
  quillfen::ServerConfig config;
  // Port 0 lets the system pick a free port, which is why the client is made from server.port()
  // after the start.
  config.port = 0;
  config.static_dir = dir.path();
  config.template_dir = dir.path().string();
  quillfen::LocalServer server(config);
  quillfen::register_exam_routes(server, library);
  if (!server.start()) return 1;
  auto client = quillfen::testing::local_client(server.port());

  std::vector<double> list_ms;
  size_t list_bytes = 0;
  for (int i = 0; i < 30; ++i) {
    const auto t = Clock::now();
    auto res = client->Get("/api/exams");
    list_ms.push_back(ms_since(t));
    if (!res || res->status != 200) return std::fprintf(stderr, "list failed\n"), 1;
    list_bytes = res->body.size();
  }
  std::vector<double> open_ms;
  std::string opened;
  for (int i = 0; i < 10; ++i) {
    const auto t = Clock::now();
    // Steps of 7 open ten different exams, 0 to 63, so no run repeats an earlier one.
    auto res = client->Get(("/api/exams/" + ids[static_cast<size_t>(i * 7)]).c_str());
    open_ms.push_back(ms_since(t));
    if (!res || res->status != 200) return std::fprintf(stderr, "open failed\n"), 1;
    // The last reply is kept, exam 63, and becomes the body posted in the switch runs.
    opened = res->body;
  }
  // The front end posts the working state it holds, as it does before opening another.
  const std::string body = quillfen::dump_compact(Json{{"session", quillfen::read_json(opened)["session"]}, {"review", 12}});
  std::vector<double> switch_ms;
  for (int i = 0; i < 10; ++i) {
    const auto t = Clock::now();
    // The same body overwrites exams 0 to 9 while exams 100 to 109 are opened, so no run reads
    // back what a save here wrote. One clock covers both requests.
    auto saved = client->Post(("/api/exams/" + ids[static_cast<size_t>(i)]).c_str(), body, "application/json");
    auto res = client->Get(("/api/exams/" + ids[static_cast<size_t>(i + 100)]).c_str());
    switch_ms.push_back(ms_since(t));
    if (!saved || saved->status != 200 || !res || res->status != 200) return std::fprintf(stderr, "switch failed\n"), 1;
  }
  server.stop();

  std::printf("  list    median %7.2f ms  (%zu KB of summaries, 30 runs)\n", median(list_ms), list_bytes / 1024);
  std::printf("  open    median %7.2f ms  (%.1f MB reply, 10 runs)\n", median(open_ms), opened.size() / 1e6);
  std::printf("  switch  median %7.2f ms  (save %.1f MB + open, 10 runs)\n", median(switch_ms), body.size() / 1e6);
  std::printf("  start   median %7.2f ms  (index read, 5 runs)\n", median(start_ms));
  // The floor of 0.001 ms keeps the ratio from dividing by zero.
  std::printf("  rebuild median %7.2f ms  (index lost: every exam read, 3 runs); start is %.0fx faster\n", median(rebuild_ms),
              median(rebuild_ms) / std::max(median(start_ms), 0.001));
  std::printf("  list / open: %.3f (the list does not read exams)\n", median(list_ms) / median(open_ms));
  std::printf("  load after: %.2f\n", load_average());
  return 0;
}
