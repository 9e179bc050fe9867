// The grading run through real HTTP to the fake model service: reading the
// reply, the score conversion, retries with their pauses, and the fixed
// results of every failure.
#include <gtest/gtest.h>

#include <QBuffer>
#include <QImage>

#include "fake_gemini/fake_gemini.h"
#include "grader_pipeline/fake_clock.h"
#include "grader_pipeline/grader.h"
#include "prompts/rubric_prompt.h"
#include "support/test_support.h"
#include "support/png_bytes.h"

namespace quillfen {
namespace {

using testing::FakeGemini;

// Draws a light page with one dark stroke. Of its 4800 pixels at grey 210, 90 become 30, so the
// mean is 210 - 90 * 180 / 4800 = 206.6, the number the image check in this suite rests on.
std::string answer_png() {
  QImage image(120, 40, QImage::Format_Grayscale8);
  image.fill(210);
  for (int x = 10; x < 100; ++x) image.setPixel(x, 20, qRgb(30, 30, 30));
  return testing::png_bytes(image);
}

// Fixture that joins a real grader to the fake service and a fake clock. Pauses are recorded in
// clock.sleeps() and move the fake time on instead of being waited out, so a test can check exact
// delays. The grader lives in the test body and therefore goes before the fake and the clock it
// uses.
class Pipeline : public ::testing::Test {
 protected:
  // A failed ASSERT here keeps the test body from running, so no test goes on against a service
  // that did not start.
  void SetUp() override {
    ASSERT_TRUE(fake.start());
    image_path = (dir / "answer.png").string();
    testing::write_file(image_path, answer_png());
  }

  // The default of 15 requests a minute lets the short runs here pass without waiting for a key's
  // capacity; tests about that capacity pass 1.
  std::unique_ptr<QuillfenGrader> make_grader(const Json& keys, const Json& rpm = 15) {
    GraderEnvironment environment;
    environment.api_base_url = fake.base_url();
    environment.clock = clock.grader_clock();
    return std::make_unique<QuillfenGrader>(keys, "gemini-test", rpm, std::move(environment));
  }

  // One run with the model answering `replies` in turn.
  Json grade_with(const Json& replies) {
    // One rule without a condition answers every request. Replies are used in order and the last
    // one repeats, so a list with a single error makes every attempt fail.
    fake.set_rules(Json::array({{{"replies", replies}}}));
    auto grader = make_grader(Json{"key-a", "key-b", "key-c"});
    return run(*grader, Json{{"max_score", 10}});
  }

  // The run with a rubric as the grading route reads it, and its reply.
  Json run(QuillfenGrader& grader, const Json& rubric) {
    // An unsuitable rubric throws out of this helper, which the rubric test relies on; failures of
    // the run itself come back as a normal result.
    return grader.run_pipeline(image_path, Rubric::from_json(rubric)).to_json();
  }

  static Json text_reply(const std::string& text) { return Json{{"text", text}}; }

  testing::TempDir dir;
  std::string image_path;
  FakeGemini fake;
  testing::FakeClock clock;
};

TEST_F(Pipeline, SuccessfulReplyBecomesAGradeResult) {
  const Json reply = {{"ocr_text", "광합성"}, {"평가분석", "핵심어 포함"}, {"오답단어", {"빚"}},
                      {"애매한단어", {"엽록"}}, {"최종점수", 8}};
  const Json result = grade_with(Json::array({text_reply(reply.dump())}));
  EXPECT_EQ(result, (Json{{"score", 8}, {"reason", "핵심어 포함"}, {"ocr_text", "광합성"}, {"wrong", {"빚"}},
                          {"ambiguous", {"엽록"}}}));
  // A first attempt that succeeds pauses neither before nor after its request.
  EXPECT_TRUE(clock.sleeps().empty());
  EXPECT_EQ(fake.requests().size(), 1u);
}

TEST_F(Pipeline, RequestCarriesPromptImageModelAndKey) {
  auto grader = make_grader(Json{"key-a"});
  const Json rubric = {{"max_score", 5}, {"model", "모범"}, {"rules", {"규칙"}}};
  run(*grader, rubric);
  const Json records = fake.requests();
  // ASSERT rather than EXPECT, because the lines below index the first record.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["key"], "key-a");
  EXPECT_EQ(records[0]["model"], "gemini-test");
  EXPECT_EQ(records[0]["prompt"], build_grading_prompt(rubric));
  EXPECT_EQ(records[0]["mime_type"], "image/png");
  // The enhanced image arrives: the original's mean grey is 206.6, and the
  // contrast pushes the light page lighter.
  ASSERT_TRUE(records[0]["grey_mean"].is_number());
  // No pixel of the original is lighter than 210, so a mean above that can come only from an image
  // changed before sending.
  EXPECT_GT(records[0]["grey_mean"].get<double>(), 210.0);
}

TEST_F(Pipeline, ScoreConversion) {
  struct Case {
    Json raw;  // absent when discarded
    Json score;
  };
  // Text is trimmed before it is read, the wide space U+3000 included. Numbers are cut toward
  // zero: 7.9 gives 7 and -2.5 gives -2, not -3. Null, empty text and empty containers count as 0,
  // while an absent score means the hold result. The 15 stays 15 although grade_with sets
  // max_score to 10: the score is not capped.
  const std::vector<Case> cases = {{Json(Json::value_t::discarded), "보류"},
                                   {" 보류 ", "보류"},
                                   {"\u3000보류\n", "보류"},
                                   {nullptr, 0},
                                   {"", 0},
                                   {0, 0},
                                   {7.9, 7},
                                   {-2.5, -2},
                                   {"8", 8},
                                   {" +12 ", 12},
                                   {"-3", -3},
                                   {true, 1},
                                   {false, 0},
                                   {Json::array(), 0},
                                   {Json::object(), 0},
                                   {15, 15}};
  for (const auto& c : cases) {
    Json reply = {{"ocr_text", "답"}, {"평가분석", "이유"}};
    // The discarded value marks the case in which the key is left out of the reply altogether.
    if (!c.raw.is_discarded()) reply["최종점수"] = c.raw;
    // Clears the requests of the previous case; otherwise the count of one below would fail from
    // the second case on.
    fake.reset();
    const Json result = grade_with(Json::array({text_reply(reply.dump())}));
    EXPECT_EQ(result["score"], c.score) << reply.dump();
    EXPECT_EQ(result["reason"], "이유") << reply.dump();
    // A single request shows that the value was accepted as it came, not reached through a retry.
    EXPECT_EQ(fake.requests().size(), 1u) << reply.dump();
  }
}

TEST_F(Pipeline, ScoreThatIsNoWholeNumberFailsTheAttemptAndIsRetried) {
  // The counterparts of the accepted values: the text "8.5" fails although the number 7.9 is cut
  // to 7, and a container with content fails although an empty one counts as 0.
  for (const Json& raw : {Json("8점"), Json("8.5"), Json("팔"), Json::array({8}), Json{{"a", 1}}}) {
    fake.reset();
    // The clock belongs to the fixture and outlives the loop, so pauses of the previous value have
    // to go first.
    clock.clear_sleeps();
    testing::LogCapture log;
    const Json result = grade_with(Json::array({text_reply(Json{{"최종점수", raw}}.dump()),
                                                text_reply(FakeGemini::grading_text(6))}));
    EXPECT_EQ(result["score"], 6) << raw.dump();
    // One failed attempt gives one pause, the short one, since the error has nothing to do with
    // quota or load.
    EXPECT_EQ(clock.sleeps(), (std::vector<double>{0.5})) << raw.dump();
    EXPECT_TRUE(log.contains("[WARNING] [Grader] 채점 시도 실패 (1/3): ")) << raw.dump();
    const Json records = fake.requests();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0]["key"], "key-a");
    EXPECT_EQ(records[1]["key"], "key-b");  // a fresh client for the retry
  }
}

TEST_F(Pipeline, AbsentFieldsGetTheirDefaults) {
  // Only the score is sent. A missing field is no failure: the run still ends with a grade, with
  // fixed texts and empty lists in the gaps.
  const Json result = grade_with(Json::array({text_reply("{\"최종점수\": 3}")}));
  EXPECT_EQ(result, (Json{{"score", 3}, {"reason", "분석 완료"}, {"ocr_text", "판독 불가"}, {"wrong", Json::array()},
                          {"ambiguous", Json::array()}}));
}

TEST_F(Pipeline, ProseAndMarkdownAroundTheObjectAreIgnored) {
  const std::string text = "채점 결과입니다:\n```json\n" + FakeGemini::grading_text(4) + "\n```\n끝.";
  EXPECT_EQ(grade_with(Json::array({text_reply(text)}))["score"], 4);
}

TEST_F(Pipeline, TwoSeparateObjectsFailTheAttempt) {
  // Neither object is picked: the score must be the 9 of the retry, not 1 or 2.
  const std::string two = FakeGemini::grading_text(1) + "\n" + FakeGemini::grading_text(2);
  const Json result = grade_with(Json::array({text_reply(two), text_reply(FakeGemini::grading_text(9))}));
  EXPECT_EQ(result["score"], 9);
  EXPECT_EQ(fake.requests().size(), 2u);
}

TEST_F(Pipeline, ReplyWithoutBracesEndsTheRunWithFortyCharacters) {
  // With no brace in the text there is nothing to parse, and this ends the run at once, unlike a
  // malformed object, which is retried.
  const std::string text = "죄송합니다. 이 이미지는 판독할 수 없습니다. 다른 이미지를 보내 주시면 다시 시도하겠습니다.";
  const Json result = grade_with(Json::array({text_reply(text)}));
  EXPECT_EQ(result["score"], "보류");
  EXPECT_EQ(result["reason"], "AI 판독 서식 불일치 (수동 검토 요망)");
  // The first 40 characters of the reply, spaces counted. The cut goes by characters and not by
  // bytes, as a Hangul syllable takes three bytes in UTF-8.
  EXPECT_EQ(result["ocr_text"], "죄송합니다. 이 이미지는 판독할 수 없습니다. 다른 이미지를 보내 주시면");
  EXPECT_EQ(fake.requests().size(), 1u);
  EXPECT_TRUE(clock.sleeps().empty());
}

TEST_F(Pipeline, EmptyOrMissingReplyTextIsAFormatMismatch) {
  // A reply with empty text and a reply without candidates must end alike, with an empty
  // transcription and no error of their own.
  for (const Json& reply : {text_reply(""), Json{{"no_candidates", true}}}) {
    fake.reset();
    const Json result = grade_with(Json::array({reply}));
    EXPECT_EQ(result, (Json{{"score", "보류"}, {"reason", "AI 판독 서식 불일치 (수동 검토 요망)"}, {"ocr_text", ""},
                            {"wrong", Json::array()}, {"ambiguous", Json::array()}}))
        << reply.dump();
  }
}

TEST_F(Pipeline, ThoughtPartsAreNotPartOfTheReply) {
  // The thought holds an object with score 0, so mixing it into the answer would change the score
  // or break the parsing.
  const Json reply = {{"text", FakeGemini::grading_text(5)}, {"thought_text", "{\"최종점수\": 0} 생각 중"}};
  EXPECT_EQ(grade_with(Json::array({reply}))["score"], 5);
}

TEST_F(Pipeline, TranscriptionBecomesOneTrimmedLine) {
  // Line breaks at the ends vanish, and the one between the two lines becomes a space.
  const Json reply = {{"ocr_text", "\n첫 줄\n둘째 줄\n\n"}, {"최종점수", 2}};
  EXPECT_EQ(grade_with(Json::array({text_reply(reply.dump())}))["ocr_text"], "첫 줄 둘째 줄");
}

TEST_F(Pipeline, ThreeRateLimitErrorsPauseLongerEachTimeAndGiveUp) {
  fake.set_rules(Json::array({{{"replies", Json::array({{{"status", 429}}})}}}));
  // At one request a minute per key, three attempts need three different keys to go out without a
  // capacity wait, which would add to the recorded sleeps.
  auto grader = make_grader(Json{"k1", "k2", "k3", "k4", "k5"}, 1);
  testing::LogCapture log;
  const Json result = run(*grader, Json::object());
  EXPECT_EQ(result, (Json{{"score", "보류"}, {"reason", "지속적 통신 지연 또는 판독 불가 (수동 채점 요망)"},
                          {"ocr_text", "통신 지연"}, {"wrong", Json::array()}, {"ambiguous", Json::array()}}));
  // The pause is 1.5 seconds times the attempt number, and it follows the third failure as well.
  EXPECT_EQ(clock.sleeps(), (std::vector<double>{1.5, 3.0, 4.5}));
  for (const char* counter : {"(1/3): 429 RESOURCE_EXHAUSTED: You exceeded your current quota", "(2/3): 429", "(3/3): 429"}) {
    EXPECT_TRUE(log.contains(std::string("[Grader] 채점 시도 실패 ") + counter)) << counter;
  }
  const Json records = fake.requests();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[2]["key"], "k3");
  // Four hand-outs: the fifth key is next in turn.
  EXPECT_EQ(grader->_get_next_client()->api_key(), "k5");
}

TEST_F(Pipeline, RetryDelayNamedByTheServiceHoldsThatKeyWhileTheOtherGoesOn) {
  fake.set_rules(Json::array({{{"replies", Json::array({{{"status", 429}, {"retry_delay", "30s"}},
                                                        text_reply(FakeGemini::grading_text(3))})}}}));
  auto grader = make_grader(Json{"k1", "k2"});
  // The first run meets the 429 on k1, pauses, and succeeds with k2. The other two find k1 still
  // held and go straight to k2, hence four requests and one pause.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(run(*grader, Json::object())["score"], 3);
  std::vector<std::string> keys;
  for (const Json& record : fake.requests()) keys.push_back(record["key"]);
  EXPECT_EQ(keys, (std::vector<std::string>{"k1", "k2", "k2", "k2"}));
  EXPECT_EQ(clock.sleeps(), (std::vector<double>{1.5}));
  // With the 1.5 seconds already slept, 31.5 have passed since the 429, so the hold of 30 is over
  // and k1 takes its turn again.
  clock.advance(30);
  run(*grader, Json::object());
  EXPECT_EQ(fake.requests().back()["key"], "k1");
}

TEST_F(Pipeline, WithTheOnlyKeyCoolingDownTheRunWaitsTheDelayOutAndSucceeds) {
  fake.set_rules(Json::array({{{"replies", Json::array({{{"status", 429}, {"retry_delay", "30s"}},
                                                        text_reply(FakeGemini::grading_text(5))})}}}));
  auto grader = make_grader(Json{"k1"});
  const double start = clock.now();
  EXPECT_EQ(run(*grader, Json::object())["score"], 5);
  EXPECT_DOUBLE_EQ(clock.now() - start, 30.0);
  // The ordinary pause counts toward the delay. After 1.5 seconds 28.5 remain, waited in steps of
  // at most five seconds: 5 * 5 + 3.5.
  EXPECT_EQ(clock.sleeps(), (std::vector<double>{1.5, 5, 5, 5, 5, 5, 3.5}));
  EXPECT_EQ(fake.requests().size(), 2u);
}

TEST_F(Pipeline, KeysCoolingDownForMoreThanAMinuteEndTheRunWithoutWaiting) {
  fake.set_rules(Json::array({{{"replies", Json::array({{{"status", 429}, {"retry_delay", "3600s"}}})}}}));
  auto grader = make_grader(Json{"k1"});
  EXPECT_EQ(run(*grader, Json::object())["reason"], "지속적 통신 지연 또는 판독 불가 (수동 채점 요망)");
  // Just the pause after the failed attempt; the hold itself is too long to wait for, so the run
  // gives up with attempts left.
  EXPECT_EQ(clock.sleeps(), (std::vector<double>{1.5}));
  EXPECT_EQ(fake.requests().size(), 1u);
  // The next run learns it at once and sends nothing: it does not blame the service's speed.
  const Json unsent = run(*grader, Json::object());
  EXPECT_EQ(unsent["score"], "보류");
  EXPECT_EQ(unsent["reason"], "서비스가 요청한 대기 시간이 끝나지 않아 채점 요청을 보내지 않았습니다. 잠시 후 다시 채점해 주세요.");
  EXPECT_EQ(unsent["ocr_text"], "");
  EXPECT_EQ(fake.requests().size(), 1u);
}

TEST_F(Pipeline, AnAbsurdRetryDelayHoldsAKeyFiveMinutesAtMostAndASettingsSaveEndsTheHold) {
  const Json absurd = Json::array({{{"replies", Json::array({{{"status", 429}, {"retry_delay", "99999999s"}},
                                                             text_reply(FakeGemini::grading_text(4))})}}});
  fake.set_rules(absurd);
  auto grader = make_grader(Json{"k1"});
  run(*grader, Json::object());
  EXPECT_EQ(run(*grader, Json::object())["ocr_text"], "") << "held, nothing sent";
  clock.advance(299);
  EXPECT_EQ(fake.requests().size(), 1u);
  clock.advance(2);
  // At least 302.5 seconds have passed since the 429: 1.5 of pause, then 299 and 2.
  EXPECT_EQ(run(*grader, Json::object())["score"], 4) << "the hold ended after five minutes";
  EXPECT_EQ(fake.requests().size(), 2u);

  // Saved again (the same key): the hold ends at once.
  fake.set_rules(absurd);
  // Setting the rules again starts their replies from the beginning, so this run gets the 429 and
  // k1 is held once more.
  run(*grader, Json::object());
  EXPECT_EQ(run(*grader, Json::object())["ocr_text"], "");
  grader->update_keys(Json{"k1"});
  EXPECT_EQ(run(*grader, Json::object())["score"], 4);
}

TEST_F(Pipeline, CancelledRunSendsNothingMore) {
  // With one request a minute, the first run uses up the key's capacity and the second has to
  // wait.
  auto grader = make_grader(Json{"k1"}, 1);
  EXPECT_EQ(run(*grader, Json::object())["score"], 1);
  // The next run waits for the key's capacity; its client goes away meanwhile.
  const double start = clock.now();
  // The check reads the fake clock, which moves as the run sleeps, so it turns true in the middle
  // of the wait without a second thread.
  const CancelCheck gone = [&] { return clock.now() - start >= 20; };
  grader->run_pipeline(image_path, Rubric{}, gone);
  EXPECT_EQ(fake.requests().size(), 1u);
  // Ending before a full minute shows that the run left the wait early.
  EXPECT_LT(clock.now() - start, 60.0);

  // Gone once the first attempt reached the service: no retry is sent.
  fake.reset();
  fake.set_rules(Json::array({{{"replies", Json::array({{{"status", 500}}})}}}));
  auto fresh = make_grader(Json{"k2", "k3"});
  // False before the first request and true after it, so the cancellation falls exactly between
  // the failure and its retry.
  fresh->run_pipeline(image_path, Rubric{}, [&] { return !fake.requests().empty(); });
  EXPECT_EQ(fake.requests().size(), 1u);
}

TEST_F(Pipeline, PauseDependsOnTheErrorText) {
  struct Case {
    Json reply;
    double pause;
  };
  // The 400 with a quota message gets the long pause, so the text of the error counts and not just
  // its status. Each case fails once, which leaves the pause at its first step.
  const std::vector<Case> cases = {{{{"status", 503}}, 1.5},
                                   {{{"status", 400}, {"error_message", "Quota exceeded for metric"}}, 1.5},
                                   {{{"status", 500}}, 0.5},
                                   {{{"status", 404}}, 0.5}};
  for (const auto& c : cases) {
    fake.reset();
    clock.clear_sleeps();
    grade_with(Json::array({c.reply, text_reply(FakeGemini::grading_text(1))}));
    EXPECT_EQ(clock.sleeps(), (std::vector<double>{c.pause})) << c.reply.dump();
  }
}

TEST_F(Pipeline, NoClientForTheNextAttemptEndsTheRunAtOnce) {
  fake.set_rules(Json::array({{{"replies", Json::array({{{"status", 500}}})}}}));
  // The control character in the second key keeps a client from being made of it, so the retry has
  // none to use.
  auto grader = make_grader(Json{"good", "bad\x7f"});
  const Json result = run(*grader, Json::object());
  EXPECT_EQ(result["reason"], "지속적 통신 지연 또는 판독 불가 (수동 채점 요망)");
  EXPECT_EQ(fake.requests().size(), 1u);
  // The pause comes before the next client is asked for, so it is recorded even though no second
  // request follows.
  EXPECT_EQ(clock.sleeps(), (std::vector<double>{0.5}));
}

TEST_F(Pipeline, NoKeyGivesItsResultWithoutWaiting) {
  auto grader = make_grader(Json::array());
  EXPECT_EQ(run(*grader, Json::object()),
            (Json{{"score", "보류"}, {"reason", "API 키가 설정되지 않았습니다."}, {"ocr_text", ""},
                  {"wrong", Json::array()}, {"ambiguous", Json::array()}}));
  EXPECT_TRUE(clock.sleeps().empty());
  EXPECT_TRUE(fake.requests().empty());
}

TEST_F(Pipeline, UnreadableImageIsLoggedAndCountsItsHandOut) {
  testing::write_file(image_path, "garbage");
  auto grader = make_grader(Json{"k1", "k2"});
  testing::LogCapture log;
  const Json result = run(*grader, Json::object());
  EXPECT_EQ(result["score"], "보류");
  EXPECT_EQ(result["reason"], "이미지 로드 및 전처리 실패");
  EXPECT_TRUE(log.contains("[ERROR] [Grader] 이미지 로드 및 전처리 실패 (" + image_path + "): "));
  // The client is taken before the image is read, so k1 has had its turn although nothing was
  // sent.
  EXPECT_EQ(grader->_get_next_client()->api_key(), "k2");
  EXPECT_TRUE(fake.requests().empty());
}

TEST_F(Pipeline, EmptyRubricValuesAreGradedAsAnEmptyRubricAndOthersThrow) {
  auto grader = make_grader(Json{"k1"}, 100);
  // Each of these empty values must lead to the same prompt as an empty object, which the loop
  // over the requests checks below.
  for (const Json& empty : {Json(), Json(false), Json(0), Json(""), Json::array()}) {
    EXPECT_EQ(run(*grader, empty)["score"], 1) << empty.dump();
  }
  EXPECT_THROW(run(*grader, Json::array({1})), std::invalid_argument);
  for (const Json& record : fake.requests()) EXPECT_EQ(record["prompt"], build_grading_prompt(Json::object()));
}

TEST_F(Pipeline, ModelChangeAppliesFromTheNextAttempt) {
  fake.set_rules(Json::array({{{"replies", Json::array({{{"status", 500}}, text_reply(FakeGemini::grading_text(2))})}}}));
  auto grader = make_grader(Json{"k1"});
  GraderEnvironment environment;
  // The change lands while the run pauses between attempts.
  environment.clock = {[this] { return clock.now(); }, [&](double) { grader->set_model_name("gemini-next"); }};
  environment.api_base_url = fake.base_url();
  grader = std::make_unique<QuillfenGrader>(Json{"k1"}, "gemini-first", 15, environment);
  EXPECT_EQ(run(*grader, Json::object())["score"], 2);
  const Json records = fake.requests();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0]["model"], "gemini-first");
  EXPECT_EQ(records[1]["model"], "gemini-next");
}

}  // namespace
}  // namespace quillfen
