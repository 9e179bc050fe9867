// The grading queue over real HTTP: answers posted in batches, results polled
// for, landing on their own answers whatever order they finish in, what a
// pause, a cancel or a vanished page leaves unsent, and a later stream that
// collects what the server kept.
#include <gtest/gtest.h>

#include <atomic>
#include <sstream>

#include "app/grading_queue.h"
#include "app/http_server.h"
#include "app/routes.h"
#include "fake_gemini/fake_gemini.h"
#include "grader_pipeline/grader.h"
#include "services/upload_folder/upload_folder.h"
#include "support/png_bytes.h"
#include "support/test_support.h"

namespace quillfen {
namespace {

namespace fs = std::filesystem;
using testing::FakeGemini;

// Time stands still unless a test moves it; a sleep is a short real pause,
// so a run waiting for its key's limit keeps asking whether to stop.
struct StillClock {
  std::atomic<double> now{1'800'000'000.0};
  GraderClock grader_clock() {
    return {[this] { return now.load(); },
            [](double) { std::this_thread::sleep_for(std::chrono::milliseconds(5)); }};
  }
};

struct Answer {
  std::string id;
  int grey;  // picks the fake's rule
  std::string rubric = R"({"max_score": 5, "model": "광합성", "rules": ""})";
  bool twice = false;
};

class GradingQueueRoutes : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(fake.start()); }

  void start(long long rpm, QueueLimits limits = {}) {
    stop_stack();
    fake.reset();
    uploads = std::make_unique<UploadFolder>(dir / "uploads");
    GraderEnvironment environment;
    environment.api_base_url = fake.base_url();
    environment.clock = clock.grader_clock();
    grader = std::make_unique<QuillfenGrader>(Json{"key-1"}, DEFAULT_MODEL_NAME, rpm, std::move(environment));
    queue = std::make_unique<GradingQueue>(*grader, *uploads, limits);
    ServerConfig server_config;
    server_config.port = 0;
    server = std::make_unique<LocalServer>(server_config);
    register_grading_queue_routes(*server, *queue);
    ASSERT_TRUE(server->start());
  }
  void TearDown() override { stop_stack(); }
  void stop_stack() {
    if (queue) queue->shutdown();
    if (server) server->stop();
    server.reset();
    queue.reset();
  }

  httplib::Result submit(const std::string& run, const std::vector<Answer>& answers) {
    httplib::MultipartFormDataItems items{{"run", run, "", ""}};
    for (const Answer& a : answers) {
      items.push_back({"meta", Json{{"id", a.id}, {"rubric", a.rubric}, {"double", a.twice}}.dump(), "", ""});
      items.push_back({"file", testing::grey_png(40, 20, a.grey), "answer.png", "image/png"});
    }
    return testing::local_client(server->port())->Post("/api/grade_queue", items);
  }

  // Every result line after `after`, polling as the page does until nothing
  // is left to grade, then the last poll's {"outstanding", "known"}.
  std::vector<Json> follow(const std::string& run, uint64_t after = 0) {
    std::vector<Json> lines;
    auto client = testing::local_client(server->port());
    client->set_read_timeout(30, 0);
    for (int polls = 0; polls < 200; ++polls) {
      const auto res = client->Get("/api/grade_queue_events?run=" + run + "&after=" + std::to_string(after) + "&until_idle=1");
      if (!res || res->status != 200) return lines;
      const Json reply = Json::parse(res->body);
      for (const Json& line : reply["events"]) {
        lines.push_back(line);
        after = line["seq"].get<uint64_t>();
      }
      if (reply["outstanding"] == 0) {
        lines.push_back({{"outstanding", reply["outstanding"]}, {"known", reply["known"]}});
        return lines;
      }
    }
    return lines;
  }

  int control(const std::string& run, const std::string& action) {
    const auto res = testing::local_client(server->port())
                         ->Post("/api/grade_queue_control", Json{{"run", run}, {"action", action}}.dump(),
                                "application/json");
    return res ? res->status : 0;
  }

  void wait_for_requests(size_t count) {
    for (int i = 0; i < 5000 && fake.requests().size() < count; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(fake.requests().size(), count);
  }

  testing::TempDir dir;
  StillClock clock;
  FakeGemini fake;
  std::unique_ptr<UploadFolder> uploads;
  std::unique_ptr<QuillfenGrader> grader;
  std::unique_ptr<GradingQueue> queue;
  std::unique_ptr<LocalServer> server;
};

// Each grey level gets its own score and a delay that makes later answers finish first.
void score_by_grey(FakeGemini& fake, const std::vector<std::pair<int, int>>& grey_scores) {
  Json rules = Json::array();
  int delay = 300;
  for (const auto& [grey, score] : grey_scores) {
    rules.push_back({{"grey_min", grey - 2},
                     {"grey_max", grey + 2},
                     {"replies", {{{"text", FakeGemini::grading_text(score, "답 " + std::to_string(score))},
                                   {"delay_ms", delay}}}}});
    delay = std::max(0, delay - 60);
  }
  fake.set_rules(rules);
}

TEST_F(GradingQueueRoutes, ResultsComeBackEachOnItsOwnAnswerWhateverOrderTheyFinishIn) {
  start(600);
  score_by_grey(fake, {{40, 1}, {80, 2}, {120, 3}, {160, 4}, {200, 5}});
  const auto res = submit("run-aaaa-1", {{"p1|q1", 40}, {"p2|q1", 80}, {"p3|q1", 120, R"({"max_score": 5})", true},
                                          {"p4|q1", 160}, {"p5|q1", 200}, {"p6|q1", 200, ""}});
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;

  const std::vector<Json> lines = follow("run-aaaa-1");
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines.back(), (Json{{"outstanding", 0}, {"known", true}}));
  std::map<std::string, Json> by_id;
  uint64_t previous = 0;
  for (size_t i = 0; i + 1 < lines.size(); ++i) {
    EXPECT_GT(lines[i]["seq"].get<uint64_t>(), previous);
    previous = lines[i]["seq"].get<uint64_t>();
    by_id[lines[i]["id"].get<std::string>()] = lines[i];
  }
  const std::vector<std::pair<std::string, int>> expected = {{"p1|q1", 1}, {"p2|q1", 2}, {"p3|q1", 3}, {"p4|q1", 4}, {"p5|q1", 5}};
  for (const auto& [id, score] : expected) {
    ASSERT_TRUE(by_id.count(id)) << id;
    EXPECT_EQ(by_id[id]["result"]["score"], score) << id;
    EXPECT_EQ(by_id[id]["result"]["ocr_text"], "답 " + std::to_string(score)) << id;
  }
  // Graded twice with one prompt; a request fault is a result like the single route's.
  EXPECT_EQ(by_id["p3|q1"]["second"]["score"], 3);
  EXPECT_FALSE(by_id["p1|q1"].contains("second"));
  EXPECT_EQ(by_id["p6|q1"]["result"]["score"], "오류");
  EXPECT_EQ(by_id["p6|q1"]["result"]["reason"], "답안 이미지 또는 채점 기준 데이터가 전달되지 않았습니다.");
  EXPECT_EQ(fake.requests().size(), 6u);
  // The order they finished in is not the order they were sent in.
  EXPECT_NE(lines.front()["id"], "p1|q1");
  EXPECT_TRUE(testing::list_names(dir / "uploads").empty());

  // A later poll (a reloaded page) gets exactly what came after its last saved line.
  const std::vector<Json> again = follow("run-aaaa-1", lines[3]["seq"].get<uint64_t>());
  ASSERT_EQ(again.size(), 3u);
  EXPECT_EQ(again[0]["id"], lines[4]["id"]);
  EXPECT_EQ(again[1]["id"], lines[5]["id"]);

  // Closed: the run and its results are forgotten.
  EXPECT_EQ(control("run-aaaa-1", "close"), 200);
  const auto gone = testing::local_client(server->port())->Get("/api/grade_queue_events?run=run-aaaa-1&after=0");
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->status, 404);
}

// With one key at 2 a minute and time standing still, two answers go out and
// three wait for the limit: each way of stopping hands those three back
// unsent, and the service never hears of them.
TEST_F(GradingQueueRoutes, StoppingHandsBackWhatWasNotSentAndSendsNothingMore) {
  struct Case {
    std::string how;
    std::string run;
    std::chrono::milliseconds orphan_after;
  };
  const std::vector<Case> cases = {{"pause", "stop-run-pause", std::chrono::hours(1)},
                                   {"cancel", "stop-run-cancel", std::chrono::hours(1)},
                                   {"page gone", "stop-run-gone", std::chrono::milliseconds(200)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    const std::string& run = c.run;
    QueueLimits limits;
    limits.orphan_after = c.orphan_after;
    start(2, limits);
    fake.set_default({{"text", FakeGemini::grading_text(4)}});
    ASSERT_EQ(submit(run, {{"a1", 100}, {"a2", 100}, {"a3", 100}, {"a4", 100}, {"a5", 100}})->status, 200);
    wait_for_requests(2);
    if (c.how == "page gone") {
      // Nobody follows the run for longer than the grace: the page has gone.
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    } else {
      ASSERT_EQ(control(run, c.how), 200);
    }

    const std::vector<Json> lines = follow(run);
    ASSERT_EQ(lines.size(), 6u);
    size_t results = 0, returned = 0;
    for (size_t i = 0; i + 1 < lines.size(); ++i) {
      if (lines[i].contains("result")) {
        ++results;
        EXPECT_EQ(lines[i]["result"]["score"], 4);
      }
      if (lines[i].value("returned", false)) ++returned;
    }
    EXPECT_EQ(results, 2u);
    EXPECT_EQ(returned, 3u);
    // Time moves on: nothing waits any more, so nothing more can leave.
    clock.now = clock.now + 120;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(fake.requests().size(), 2u);
    EXPECT_EQ(grader->send_count(), 2u);
  }
}

TEST_F(GradingQueueRoutes, AResumedRunTakesAnswersAgain) {
  start(600);
  fake.set_default({{"text", FakeGemini::grading_text(3)}});
  ASSERT_EQ(control("resume-run-1", "pause"), 200);  // unknown yet: nothing happens
  ASSERT_EQ(submit("resume-run-1", {{"a1", 90}})->status, 200);
  ASSERT_EQ(control("resume-run-1", "pause"), 200);
  ASSERT_EQ(submit("resume-run-1", {{"a2", 90}})->status, 200);
  ASSERT_EQ(control("resume-run-1", "resume"), 200);
  ASSERT_EQ(submit("resume-run-1", {{"a3", 90}})->status, 200);
  const std::vector<Json> lines = follow("resume-run-1");
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back()["outstanding"], 0);
  bool a3_graded = false;
  for (const Json& line : lines) {
    if (line.value("id", "") == "a3") a3_graded = line.contains("result");
  }
  EXPECT_TRUE(a3_graded);
  // A cancelled run takes nothing more.
  ASSERT_EQ(control("resume-run-1", "cancel"), 200);
  EXPECT_EQ(submit("resume-run-1", {{"a4", 90}})->status, 409);
}

TEST_F(GradingQueueRoutes, MalformedRequestsAreRefused) {
  start(600);
  auto client = testing::local_client(server->port());
  const std::string meta = Json{{"id", "x"}, {"rubric", "{}"}}.dump();
  const std::string png = testing::grey_png(10, 10, 10);
  struct Case {
    const char* what;
    httplib::MultipartFormDataItems items;
    int status;
  };
  std::vector<Case> cases = {
      {"no run", {{"meta", meta, "", ""}, {"file", png, "a.png", "image/png"}}, 400},
      {"a run name with a path in it", {{"run", "../../etc/x", "", ""}, {"meta", meta, "", ""}, {"file", png, "a.png", "image/png"}}, 400},
      {"meta without image", {{"run", "bad-run-1", "", ""}, {"meta", meta, "", ""}}, 400},
      {"image without meta", {{"run", "bad-run-1", "", ""}, {"file", png, "a.png", "image/png"}}, 400},
      {"meta that is no JSON", {{"run", "bad-run-1", "", ""}, {"meta", "{", "", ""}, {"file", png, "a.png", "image/png"}}, 400},
      {"no answers", {{"run", "bad-run-1", "", ""}}, 400},
  };
  Case many{"65 answers", {{"run", "bad-run-1", "", ""}}, 400};
  for (int i = 0; i < 65; ++i) {
    many.items.push_back({"meta", meta, "", ""});
    many.items.push_back({"file", png, "a.png", "image/png"});
  }
  cases.push_back(many);
  for (const Case& c : cases) {
    const auto res = client->Post("/api/grade_queue", c.items);
    ASSERT_TRUE(res) << c.what;
    EXPECT_EQ(res->status, c.status) << c.what << ": " << res->body;
  }
  EXPECT_EQ(fake.requests().size(), 0u);
  EXPECT_EQ(client->Get("/api/grade_queue_events?run=never-run-1")->status, 404);
  EXPECT_EQ(client->Get("/api/grade_queue_events?run=../x")->status, 400);
  EXPECT_EQ(client->Post("/api/grade_queue_control", R"({"run": "never-run-1", "action": "explode"})", "application/json")->status, 400);
}

}  // namespace
}  // namespace quillfen
