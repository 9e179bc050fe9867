// The two grading routes over real HTTP: the settings update with its rate
// and model rules, and the grading endpoint with its temporary file, alone
// and twelve at once against a pool of three keys at two a minute.
#include <gtest/gtest.h>

#include <QBuffer>
#include <QImage>
#include <future>
#include <regex>

#include "app/http_server.h"
#include "app/routes.h"
#include "fake_gemini/fake_gemini.h"
#include "grader_pipeline/fake_clock.h"
#include "grader_pipeline/grader.h"
#include "services/config_manager/config_manager.h"
#include "grader_pipeline/grade_reply.h"
#include "services/upload_folder/upload_folder.h"
#include "support/test_support.h"
#include "support/png_bytes.h"

namespace quillfen {
namespace {

namespace fs = std::filesystem;
using testing::FakeGemini;

// Runs the settings and grading routes on a live local server and checks four places: the HTTP
// reply, the config file on disk, the grader in memory and the requests a fake service recorded.
// The fixture builds all of these anew for each test. A settings post reaches the file and the
// grader together, and later grading calls run under those keys, model and rate. Grader and fake
// service share one fake clock, so limits that span a minute are tested without waiting one.
std::string answer_png() { return testing::grey_png(60, 30, 200); }

class GradingRoutes : public ::testing::Test {
 protected:
  // The lambda reads the clock through this, which works because clock is declared before fake: it
  // is built earlier and destroyed later.
  GradingRoutes() : fake([this] { return clock.peek(); }) {}

  // The order matters: the fake service starts first because its base URL goes into the grader's
  // environment, and the routes are registered before the server starts to accept requests.
  void SetUp() override {
    ASSERT_TRUE(fake.start());
    uploads = std::make_unique<UploadFolder>(upload_folder);
    config = std::make_unique<ConfigManager>(dir / "config.json", dir / "temp_autosave.json");
    GraderEnvironment environment;
    environment.api_base_url = fake.base_url();
    environment.clock = clock.grader_clock();
    // A test that posts no settings runs with this one key, the default model and 15 requests a
    // minute.
    grader = std::make_unique<QuillfenGrader>(Json{"key-1"}, DEFAULT_MODEL_NAME, 15, std::move(environment));
    // The clock moves only once every request let out has reached the fake
    // service, so the service stamps each with the time it left.
    clock.before_advance = [this] {
      // Waits at most 5000 rounds of 1 ms, about five seconds of real time. The bound lets a test
      // fail on its own checks instead of hanging when a counted request never arrives.
      for (int i = 0; i < 5000 && fake.requests().size() < grader->send_count(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    };
    ServerConfig server_config;
    // Port 0 lets the system pick a free port, so the helpers below ask the server for the real
    // one.
    server_config.port = 0;
    server = std::make_unique<LocalServer>(server_config);
    register_grading_routes(*server, *grader, *config, *uploads);
    ASSERT_TRUE(server->start());
  }
  void TearDown() override { server->stop(); }

  // Returns the raw result, so that tests of refused bodies can look at the status themselves;
  // settings() expects 200.
  httplib::Result post_settings(const std::string& body) {
    return testing::local_client(server->port())->Post("/api/set_model_and_keys", body, "application/json");
  }
  Json settings(const Json& body) {
    const auto res = post_settings(body.dump());
    // These are EXPECT checks because the fatal ASSERT macros cannot be used in a function that
    // returns a value.
    EXPECT_TRUE(res);
    EXPECT_EQ(res->status, 200) << res->body;
    return Json::parse(res->body);
  }
  Json stored() const { return Json::parse(testing::read_file(dir / "config.json")); }

  httplib::Result post_grading(const httplib::MultipartFormDataItems& items) {
    return testing::local_client(server->port())->Post("/api/grade_cropped", items);
  }
  Json grade(const std::string& rubric) {
    // The part is declared as JPEG while its bytes are PNG, so a graded result through this helper
    // also shows that the declared type does not decide how the image is read. The rubric has an
    // empty file name, which makes it a plain form field.
    const auto res = post_grading({{"file", answer_png(), "answer.jpg", "image/jpeg"}, {"rubric", rubric, "", ""}});
    EXPECT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    return Json::parse(res->body);
  }

  // Members are destroyed in reverse order: the server goes before the grader, config and uploads
  // its routes were given, and the directory that holds the files goes last.
  testing::TempDir dir;
  fs::path upload_folder = dir / "static" / "uploads";
  testing::FakeClock clock;
  FakeGemini fake;
  std::unique_ptr<UploadFolder> uploads;
  std::unique_ptr<ConfigManager> config;
  std::unique_ptr<QuillfenGrader> grader;
  std::unique_ptr<LocalServer> server;
};

TEST_F(GradingRoutes, RateRules) {
  struct Case {
    Json rpm;
    long long stored;
  };
  // Values that count as empty (0, null, "", false) give the default of 15. Other values become
  // whole numbers of at least 1: 7.9 is cut to 7 and -5 is raised to 1. The text "0" is not empty,
  // so it is read as zero and raised to 1, unlike the number 0.
  const std::vector<Case> cases = {{0, 15}, {nullptr, 15}, {"", 15}, {false, 15}, {-5, 1},
                                   {7.9, 7}, {"0", 1}, {" 30 ", 30}, {4, 4}};
  for (const auto& c : cases) {
    // The rate has to agree in the reply, in the file and in the running grader, since a value
    // that reached only one of them would change at the next start.
    const Json reply = settings({{"rpm_per_key", c.rpm}});
    EXPECT_EQ(reply["status"], "success");
    EXPECT_EQ(reply["config"]["rpm_per_key"], c.stored) << c.rpm.dump();
    EXPECT_EQ(stored()["rpm_per_key"], c.stored) << c.rpm.dump();
    EXPECT_EQ(grader->rpm_per_key(), c.stored) << c.rpm.dump();
  }
}

TEST_F(GradingRoutes, RateOfLettersStoresAndAppliesNothing) {
  // Sets a key and a rate that differ from both the fixture's values and the refused body, so
  // finding them afterwards proves that nothing was applied.
  settings({{"api_keys", {"keep"}}, {"rpm_per_key", 9}});
  const std::string before = testing::read_file(dir / "config.json");
  testing::LogCapture log;
  // The model and the keys are valid here and only the rate is not. Applying fields one by one as
  // they are read would leave the first two changed.
  const auto res = post_settings(R"({"model_name": "other", "api_keys": ["new"], "rpm_per_key": "abc"})");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 500);
  const Json reply = Json::parse(res->body);
  EXPECT_EQ(reply["status"], "error");
  EXPECT_TRUE(reply["message"].is_string());
  EXPECT_TRUE(log.contains("[ERROR] 설정 저장 실패: " + reply["message"].get<std::string>()));
  EXPECT_EQ(testing::read_file(dir / "config.json"), before);
  EXPECT_EQ(grader->rpm_per_key(), 9);
  EXPECT_EQ(grader->api_keys(), (std::vector<std::string>{"keep"}));
  EXPECT_EQ(grader->model_name(), DEFAULT_MODEL_NAME);
}

TEST_F(GradingRoutes, ModelChoice) {
  // Only current_model is sent, yet model_name follows it: the two members are kept equal.
  const Json first = settings({{"current_model", "gemini-a"}});
  EXPECT_EQ(first["config"]["current_model"], "gemini-a");
  EXPECT_EQ(first["config"]["model_name"], "gemini-a");
  EXPECT_EQ(grader->model_name(), "gemini-a");

  // An empty body keeps the stored choice and writes it to both members.
  const Json kept = settings(Json::object());
  EXPECT_EQ(kept["config"]["current_model"], "gemini-a");
  EXPECT_EQ(kept["config"]["model_name"], "gemini-a");

  // When both are sent, model_name wins. An empty model_name counts as not given, so the next call
  // falls back to current_model.
  const Json preferred = settings({{"model_name", "gemini-b"}, {"current_model", "gemini-c"}});
  EXPECT_EQ(preferred["config"]["current_model"], "gemini-b");
  const Json fallback = settings({{"model_name", ""}, {"current_model", "gemini-c"}});
  EXPECT_EQ(fallback["config"]["model_name"], "gemini-c");
  EXPECT_EQ(stored()["model_name"], "gemini-c");
  EXPECT_EQ(grader->model_name(), "gemini-c");
}

TEST_F(GradingRoutes, KeysAreStoredAsSentAndTrimmedByThePool) {
  // Replaces the file behind the running ConfigManager. own_member is no settings field, so
  // finding it in the reply shows that the update is merged into what the disk holds now.
  testing::write_file(dir / "config.json", R"({"api_keys": [], "own_member": {"x": 1}})");
  const Json reply = settings({{"api_keys", {" k1 ", "", "k2"}}, {"custom_models", {"gemini-z"}}});
  EXPECT_EQ(reply["config"]["api_keys"], (Json{" k1 ", "", "k2"}));
  EXPECT_EQ(reply["config"]["custom_models"], (Json{"gemini-z"}));
  EXPECT_EQ(reply["config"]["own_member"], (Json{{"x", 1}}));
  // File and reply keep the list exactly as sent, blank entry included; only the grader's own copy
  // is trimmed and loses the blank, leaving k1 and k2.
  EXPECT_EQ(stored(), reply["config"]);
  EXPECT_EQ(grader->api_keys(), (std::vector<std::string>{"k1", "k2"}));

  // Fields left out keep their stored values.
  const Json later = settings({{"rpm_per_key", 3}});
  EXPECT_EQ(later["config"]["api_keys"], (Json{" k1 ", "", "k2"}));
  EXPECT_EQ(later["config"]["custom_models"], (Json{"gemini-z"}));
}

TEST_F(GradingRoutes, EmptyJsonValuesCountAsAnEmptyBody) {
  // An empty array passes here although a filled one is refused in the next test: what counts is
  // that the value is empty, not its type.
  for (const char* body : {"null", "false", "0", "\"\"", "[]", "{}"}) {
    const auto res = post_settings(body);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200) << body;
  }
}

TEST_F(GradingRoutes, BodiesThatWouldBreakTheNextStartUpAreRefused) {
  settings({{"api_keys", {"good"}}, {"current_model", "gemini-a"}});
  const std::string before = testing::read_file(dir / "config.json");
  // Covers text that is no JSON, filled values that are no object, members of the wrong type, one
  // wrong entry inside a key list, and a number beyond the range of a double. The file must stay
  // the same byte for byte after each.
  for (const char* body : {"not json", "[1, 2]", "\"text\"", R"({"model_name": 5})", R"({"current_model": ["m"]})",
                           R"({"api_keys": "k1,k2"})", R"({"api_keys": ["k1", 7]})", R"({"rpm_per_key": [3]})",
                           R"({"rpm_per_key": 1e400})"}) {
    const auto res = post_settings(body);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 500) << body;
    EXPECT_EQ(Json::parse(res->body)["status"], "error") << body;
    EXPECT_EQ(testing::read_file(dir / "config.json"), before) << body;
  }
  // The brackets are balanced, so this is well-formed JSON and only its depth of 100,000 arrays
  // can be the reason to refuse it. A recursive walk that deep could exhaust the stack and end the
  // process.
  const std::string deep = std::string(R"({"custom_models": )") + std::string(100'000, '[') + std::string(100'000, ']') + "}";
  const auto refused = post_settings(deep);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 500);
  EXPECT_EQ(Json::parse(refused->body)["status"], "error");
  EXPECT_EQ(testing::read_file(dir / "config.json"), before);
  // And whatever was stored, the next start-up builds a working grader from it.
  const auto rebuilt = build_grader(config->load_config(), fake.base_url());
  EXPECT_EQ(rebuilt->api_keys(), (std::vector<std::string>{"good"}));
  EXPECT_EQ(rebuilt->model_name(), "gemini-a");
}

TEST_F(GradingRoutes, KeysThatCouldNeverWorkAreRefusedAndNothingChanges) {
  settings({{"api_keys", {"good"}}});
  const std::string before = testing::read_file(dir / "config.json");
  // Inner line break, NUL, non-ASCII letters, space, no-break space and line separator. In the raw
  // strings the escapes are left for the server's JSON reader to decode; in the last entry, an
  // ordinary literal, the compiler turns the escape into the character itself, which is sent as
  // such.
  const std::vector<std::string> lists = {R"(["ok", "sec\nret"])", R"(["secret\u0000x"])", R"(["비밀키"])",
                                          R"(["sec ret"])", R"(["sec\u00a0ret"])", "[\"sec\u2028ret\"]"};
  for (const std::string& list : lists) {
    SCOPED_TRACE(list);
    testing::LogCapture log;
    // The valid rate of 9 travels with the bad list, so an update applied in part would show up in
    // the file comparison below.
    const auto res = post_settings(R"({"rpm_per_key": 9, "api_keys": )" + list + "}");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 500);
    const Json reply = Json::parse(res->body);
    EXPECT_EQ(reply["status"], "error");
    EXPECT_EQ(reply["message"].get<std::string>().find("sec"), std::string::npos) << "a key is never echoed";
    EXPECT_TRUE(log.contains("설정 저장 실패: "));
    for (const auto& line : log.lines()) EXPECT_EQ(line.find("sec"), std::string::npos) << line;
    EXPECT_EQ(testing::read_file(dir / "config.json"), before);
    EXPECT_EQ(grader->api_keys(), (std::vector<std::string>{"good"}));
  }
  // White space around a key is the pool's to trim, as before.
  EXPECT_EQ(settings({{"api_keys", {"\tk1 \n"}}})["status"], "success");
}

TEST_F(GradingRoutes, GradingAnswersAResultAndLeavesNoFile) {
  const Json result = grade(R"({"max_score": 10, "model": "답", "rules": []})");
  EXPECT_EQ(result, (Json{{"score", 1}, {"reason", "기준 충족"}, {"ocr_text", "학생 답안"}, {"wrong", Json::array()},
                          {"ambiguous", Json::array()}}));
  EXPECT_TRUE(testing::list_names(upload_folder).empty());
  // One graded answer costs exactly one request to the service.
  EXPECT_EQ(fake.requests().size(), 1u);

  // The reply as bytes: member order and the model's word lists as it gave them.
  fake.set_default({{"text", R"({"ocr_text": "산소와 물", "평가분석": "핵심어", "오답단어": ["물"], "애매한단어": [], "최종점수": "4"})"}});
  const auto res = post_grading({{"file", answer_png(), "a.png", "image/png"}, {"rubric", "{}", "", ""}});
  ASSERT_TRUE(res);
  // The service's Korean members map to fixed names: 평가분석 becomes reason, 오답단어 wrong and 애매한단어
  // ambiguous. The final score arrives as the text "4" and leaves as the number 4.
  EXPECT_EQ(res->body, R"({"score":4,"reason":"핵심어","ocr_text":"산소와 물","wrong":["물"],"ambiguous":[]})");
}

// Small files that decode to more pixels than any page crop: refused before
// decoding with the image-failure result, and nothing reaches the service.
TEST_F(GradingRoutes, AnswerImagesLargerThanAnyPageAreRefusedUndecoded) {
  struct Case {
    int width, height;
    bool graded;
  };
  // Two limits are probed. A side of 8000 passes and 8001 does not, in either direction. 6400 x
  // 6400 has both sides below that but 40,960,000 pixels, so its area alone must get it refused.
  const std::vector<Case> cases = {{8000, 16, true}, {16, 8000, true}, {8001, 16, false}, {16, 8001, false},
                                   {6400, 6400, false}};
  // Grows only for graded cases, so comparing it with the service's count after each case shows
  // that a refused image sent nothing.
  size_t sent = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    const std::string png = testing::grey_png(c.width, c.height, 180);
    ASSERT_FALSE(png.empty());
    // Keeps the files small, so a refusal must come from the dimensions and not from the size of
    // the upload.
    ASSERT_LT(png.size(), 200u * 1024);
    testing::LogCapture log;
    const auto res = post_grading({{"file", png, "a.png", "image/png"}, {"rubric", "{}", "", ""}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    const Json result = Json::parse(res->body);
    if (c.graded) {
      EXPECT_EQ(result["score"], 1);
      ++sent;
    } else {
      // The refusal is a normal grading result with status 200, not an HTTP error.
      EXPECT_EQ(result, grade_result("보류", "이미지 로드 및 전처리 실패", "").to_json());
      EXPECT_TRUE(log.contains("이미지가 너무 큽니다"));
    }
    EXPECT_EQ(fake.requests().size(), sent);
    EXPECT_TRUE(testing::list_names(upload_folder).empty());
  }
}

TEST_F(GradingRoutes, TemporaryImageIsNamedAndProtectedWhileTheRequestRuns) {
  // The service holds its reply for 400 ms of real time, which keeps the request running long
  // enough to observe its file.
  fake.set_default({{"text", FakeGemini::grading_text(2)}, {"delay_ms", 400}});
  auto pending = std::async(std::launch::async, [this] { return grade("{}"); });
  // After temp_ come 32 hex digits (12 + 1 + 3 + 1 + 15), the form of a random version 4 UUID
  // without dashes. The ending is .png although grade() uploads the name answer.jpg.
  const std::regex name("temp_[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}\\.png");
  std::vector<std::string> seen;
  for (int i = 0; i < 300 && seen.empty(); ++i) {
    seen = testing::list_names(upload_folder);
    if (seen.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(std::regex_match(seen[0], name)) << seen[0];
  EXPECT_TRUE(uploads->in_flight(upload_folder / seen[0]));
  // The name can show before the last byte is written; the request then waits 400 ms.
  std::string stored;
  for (int i = 0; i < 200 && (stored = testing::read_file(upload_folder / seen[0])) != answer_png(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_EQ(stored, answer_png());
  // get() returns once the reply is in, so the file must be gone and its protection lifted by the
  // time the client has its answer.
  EXPECT_EQ(pending.get()["score"], 2);
  EXPECT_TRUE(testing::list_names(upload_folder).empty());
  EXPECT_FALSE(uploads->in_flight(upload_folder / seen[0]));
}

TEST_F(GradingRoutes, MissingPartsAreRequestErrorsAndWriteNothing) {
  const std::string missing = "답안 이미지 또는 채점 기준 데이터가 전달되지 않았습니다.";
  const std::vector<httplib::MultipartFormDataItems> requests = {
      {{"rubric", "{}", "", ""}},
      {{"file", answer_png(), "a.png", "image/png"}},
      {{"file", answer_png(), "a.png", "image/png"}, {"rubric", "", "", ""}},
  };
  testing::LogCapture log;
  for (const auto& items : requests) {
    const auto res = post_grading(items);
    ASSERT_TRUE(res);
    // A missing part is reported inside the body, with the same five members as a graded result,
    // while the HTTP status stays 200.
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(Json::parse(res->body), (Json{{"score", "오류"}, {"reason", missing}, {"ocr_text", ""},
                                            {"wrong", Json::array()}, {"ambiguous", Json::array()}}));
  }
  // Every rubric the JSON reader refuses, a number too large for it and
  // nesting deep enough to exhaust the stack included.
  for (const std::string& rubric : {std::string("{not json"), std::string(R"({"max_score": 1e400})"),
                                   R"({"rules": )" + std::string(100'000, '[')}) {
    const Json bad = grade(rubric);
    // Only the first 40 characters are printed, because one of the rubrics is 100,000 brackets
    // long.
    EXPECT_EQ(bad["score"], "오류") << rubric.substr(0, 40);
    EXPECT_EQ(bad["reason"].get<std::string>().rfind("채점 기준 JSON 파싱 실패: ", 0), 0u) << bad["reason"];
  }
  // The capture has been open since before the first loop, so neither missing parts nor unreadable
  // rubrics may write a log line.
  EXPECT_TRUE(log.lines().empty());
  EXPECT_TRUE(testing::list_names(upload_folder).empty());
  EXPECT_TRUE(fake.requests().empty());
}

TEST_F(GradingRoutes, RubricThatIsNoObjectGivesTheServerErrorResultAndNoFile) {
  testing::LogCapture log;
  // This rubric is valid JSON and passes the reader, but fails later for not being an object.
  // Hence the other reason prefix and the log line, which a parse failure does not produce.
  const Json result = grade("[1, 2]");
  EXPECT_EQ(result["score"], "오류");
  EXPECT_EQ(result["reason"].get<std::string>().rfind("서버 내부 에러: ", 0), 0u) << result["reason"];
  EXPECT_TRUE(log.contains("[ERROR] 채점 실행 중 서버 에러: "));
  EXPECT_TRUE(testing::list_names(upload_folder).empty());
  // A rubric of null is graded as an empty one.
  EXPECT_EQ(grade("null")["score"], 1);
}

TEST_F(GradingRoutes, UploadThatCannotBeStoredGetsTheServersFailureReply) {
  // With the folder gone the upload cannot be written. This gives a real 500 with an error member
  // instead of a grading result.
  fs::remove_all(upload_folder);
  const auto res = post_grading({{"file", answer_png(), "a.png", "image/png"}, {"rubric", "{}", "", ""}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 500);
  EXPECT_TRUE(Json::parse(res->body).contains("error"));
}

TEST_F(GradingRoutes, TwelveAtOnceNeverExceedTheKeyLimitInAnyMinute) {
  // Three keys at two a minute allow six requests per minute, so twelve callers cannot all be
  // served at once and some must wait for the fake clock to move.
  settings({{"api_keys", {"key-a", "key-b", "key-c"}}, {"rpm_per_key", 2}});
  std::vector<std::future<Json>> runs;
  for (int i = 0; i < 12; ++i) runs.push_back(std::async(std::launch::async, [this] { return grade("{}"); }));
  for (auto& run : runs) {
    const Json result = run.get();
    EXPECT_EQ(result["score"], 1) << result.dump();
    EXPECT_EQ(result.size(), 5u);
  }
  std::map<std::string, std::vector<double>> times;
  for (const Json& record : fake.requests()) times[record["key"]].push_back(record["time"].get<double>());
  ASSERT_EQ(times.size(), 3u);
  for (auto& [key, list] : times) {
    EXPECT_EQ(list.size(), 4u) << key;
    std::sort(list.begin(), list.end());
    // With a limit of two, each request must come at least 60 s after the one two places earlier.
    // Times 0, 0, 60, 60 pass; 0, 0, 59 would put three requests into one minute.
    for (size_t i = 2; i < list.size(); ++i) EXPECT_GE(list[i] - list[i - 2], 60.0) << key;
  }
  EXPECT_TRUE(testing::list_names(upload_folder).empty());
}

// Under load, with the service dropping connections and failing requests
// (each retry is one more request), the service never sees more than the
// limit from one key in any minute, and sees each request once.
TEST_F(GradingRoutes, UnderLoadWithDroppedConnectionsNoKeyExceedsItsLimitAtTheService) {
  settings({{"api_keys", {"key-a", "key-b", "key-c"}}, {"rpm_per_key", 3}});
  Json replies = Json::array();
  // Of the 80 replies 20 drop the connection, 12 are status 500 and 48 are good. The drop is
  // tested first, so i = 17, which matches both conditions, is a drop.
  for (int i = 0; i < 80; ++i) {
    replies.push_back(i % 4 == 1   ? Json{{"drop_connection", true}}
                      : i % 5 == 2 ? Json{{"status", 500}}
                                   : Json{{"text", FakeGemini::grading_text(2)}});
  }
  fake.set_rules(Json::array({{{"replies", replies}}}));
  std::vector<std::future<Json>> runs;
  for (int i = 0; i < 30; ++i) runs.push_back(std::async(std::launch::async, [this] { return grade("{}"); }));
  // Only the shape of each result is checked, not its score; the subject here is what arrives at
  // the service.
  for (auto& run : runs) EXPECT_EQ(run.get().size(), 5u);

  const Json arrivals = fake.arrivals(60.0);
  ASSERT_EQ(arrivals.size(), 3u);
  size_t total = 0;
  for (const auto& [key, counted] : arrivals.items()) {
    EXPECT_LE(counted["max_in_window"].get<size_t>(), 3u) << key;
    total += counted["count"].get<size_t>();
  }
  EXPECT_GT(total, 30u);  // the failures were retried
  // Equal counts on both sides mean that dropped connections neither hid a request from the
  // service nor made it arrive twice.
  EXPECT_EQ(total, grader->send_count());
}

// The teacher cancels a run: the browser aborts its fetches while the
// server's requests wait for the key's capacity. Those are never sent.
TEST_F(GradingRoutes, RequestWhoseClientLeftWhileWaitingForCapacityNeverReachesTheService) {
  // One key at one request a minute: the grading on the next line uses up the whole capacity, so
  // the request after it has to wait.
  settings({{"api_keys", {"key-1"}}, {"rpm_per_key", 1}});
  EXPECT_EQ(grade("{}")["score"], 1);
  // Each of the pool's sleeps now takes real time, so the minute's wait lasts a while.
  clock.before_advance = [] { std::this_thread::sleep_for(std::chrono::milliseconds(20)); };
  {
    auto client = testing::local_client(server->port());
    // The client gives up after 0 s plus 150,000 µs, that is 150 ms. The failed post stands for
    // the aborted fetch, and the end of the block destroys the client.
    client->set_read_timeout(0, 150'000);
    EXPECT_FALSE(client->Post("/api/grade_cropped", httplib::MultipartFormDataItems{
                                                        {"file", answer_png(), "a.png", "image/png"},
                                                        {"rubric", "{}", "", ""}}));
  }
  // The handler ends on its own; had it sent, the fake would have seen it by then.
  for (int i = 0; i < 1000 && server->open_connections() > 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(server->open_connections(), 0u);
  // The single request is the first, successful grading.
  EXPECT_EQ(fake.requests().size(), 1u);
  // The abandoned request took no client from the pool either, so it used up none of the key's
  // capacity for others.
  EXPECT_EQ(grader->hand_out_count(), 1u);
  EXPECT_TRUE(testing::list_names(upload_folder).empty());
}

}  // namespace
}  // namespace quillfen
