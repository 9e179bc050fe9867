// The key pool on a fake clock: rotation, the 60-second window, waits,
// key updates and keys without a client.
#include <gtest/gtest.h>

#include "grader_pipeline/fake_clock.h"
#include "grader_pipeline/grader.h"
#include "support/test_support.h"

namespace quillfen {
namespace {

using testing::FakeClock;

class KeyPool : public ::testing::Test {
 protected:
  std::unique_ptr<QuillfenGrader> make_pool(const Json& keys, const Json& rpm = 15) {
    GraderEnvironment environment;
    environment.api_base_url = "https://gemini.example.invalid";
    environment.clock = clock.grader_clock();
    return std::make_unique<QuillfenGrader>(keys, DEFAULT_MODEL_NAME, rpm, std::move(environment));
  }
  // The key of the client handed out, "" for nothing.
  static std::string next_key(QuillfenGrader& pool) {
    const auto client = pool._get_next_client();
    return client ? client->api_key() : "";
  }

  FakeClock clock;
};

TEST_F(KeyPool, ThreeKeysAtLimitTwoRotateThenWaitForTheFirstHandOut) {
  auto pool = make_pool(Json{"k1", "k2", "k3"}, 2);
  std::vector<std::string> order;
  for (int i = 0; i < 6; ++i) order.push_back(next_key(*pool));
  EXPECT_EQ(order, (std::vector<std::string>{"k1", "k2", "k3", "k1", "k2", "k3"}));
  EXPECT_TRUE(clock.sleeps().empty());

  const double start = clock.now();
  EXPECT_EQ(next_key(*pool), "k1");
  // 60 s in sleeps of at most 5 s, then the first hand-out has aged out.
  const auto sleeps = clock.sleeps();
  ASSERT_EQ(sleeps.size(), 12u);
  for (double s : sleeps) EXPECT_DOUBLE_EQ(s, 5.0);
  EXPECT_DOUBLE_EQ(clock.now() - start, 60.0);
}

TEST_F(KeyPool, EntryExactlySixtySecondsOldNoLongerCounts) {
  auto pool = make_pool(Json{"k1"}, 1);
  EXPECT_EQ(next_key(*pool), "k1");
  clock.advance(60.0);
  EXPECT_EQ(next_key(*pool), "k1");
  EXPECT_TRUE(clock.sleeps().empty());
}

TEST_F(KeyPool, EntryJustUnderSixtySecondsOldStillCounts) {
  auto pool = make_pool(Json{"k1"}, 1);
  EXPECT_EQ(next_key(*pool), "k1");
  clock.advance(59.9);
  EXPECT_EQ(next_key(*pool), "k1");
  ASSERT_EQ(clock.sleeps().size(), 1u);
  EXPECT_NEAR(clock.sleeps()[0], 0.1, 1e-6);
}

TEST_F(KeyPool, SleepsAtLeastFiftyMillisecondsWhenAKeyIsAlmostFree) {
  auto pool = make_pool(Json{"k1"}, 1);
  EXPECT_EQ(next_key(*pool), "k1");
  clock.advance(59.99);
  EXPECT_EQ(next_key(*pool), "k1");
  EXPECT_EQ(clock.sleeps(), (std::vector<double>{0.05}));
}

TEST_F(KeyPool, KeysAreTrimmedAndBlankEntriesDropped) {
  auto pool = make_pool(Json{"  alpha  ", "", "   ", "beta", nullptr, 7});
  EXPECT_EQ(pool->api_keys(), (std::vector<std::string>{"alpha", "beta"}));
  EXPECT_EQ(next_key(*pool), "alpha");
  EXPECT_EQ(next_key(*pool), "beta");
}

TEST_F(KeyPool, KeyListedTwiceSharesOneQueue) {
  auto pool = make_pool(Json{"dup", "dup"}, 15);
  EXPECT_EQ(pool->api_keys().size(), 2u);
  for (int i = 0; i < 15; ++i) EXPECT_EQ(next_key(*pool), "dup");
  EXPECT_TRUE(clock.sleeps().empty());
  const double start = clock.now();
  EXPECT_EQ(next_key(*pool), "dup");  // the 16th waits a whole minute
  EXPECT_DOUBLE_EQ(clock.now() - start, 60.0);
}

TEST_F(KeyPool, EmptyPoolReturnsNothingAtOnce) {
  auto pool = make_pool(Json{"k1"});
  pool->update_keys(Json::array());
  EXPECT_EQ(pool->_get_next_client(), nullptr);
  EXPECT_TRUE(clock.sleeps().empty());
  auto none = make_pool(nullptr);
  EXPECT_EQ(none->_get_next_client(), nullptr);
}

TEST_F(KeyPool, KeyWithoutClientTakesItsTurnAndYieldsNothing) {
  testing::LogCapture log;
  auto pool = make_pool(Json{"bad\x01key", "good"});
  EXPECT_TRUE(log.contains("[Grader] API 클라이언트 초기화 실패 (키 앞자리: bad?ke...): "));
  EXPECT_EQ(pool->api_keys().size(), 2u);
  EXPECT_EQ(pool->_get_next_client(), nullptr);
  EXPECT_EQ(next_key(*pool), "good");
  EXPECT_EQ(pool->_get_next_client(), nullptr);
}

TEST_F(KeyPool, OnlyKeysWithoutClientsReturnNothingWithoutRecordingUse) {
  auto pool = make_pool(Json{"bad\nkey"}, 1);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(pool->_get_next_client(), nullptr);
  EXPECT_TRUE(clock.sleeps().empty());
}

TEST_F(KeyPool, UpdateKeepsHistoryOfKeptKeysAndReusesTheirClients) {
  auto pool = make_pool(Json{"old"}, 15);
  const auto first_client = pool->_get_next_client();
  for (int i = 0; i < 14; ++i) next_key(*pool);
  testing::LogCapture log;
  pool->update_keys(Json{"old", "new"});
  EXPECT_TRUE(log.contains("[Grader] 활성 API 키 풀 업데이트 완료: 총 2개"));
  // "old" is still full; the new key is free, whatever the rotation says.
  EXPECT_EQ(next_key(*pool), "new");
  EXPECT_EQ(next_key(*pool), "new");
  EXPECT_TRUE(clock.sleeps().empty());
  clock.advance(60);
  EXPECT_EQ(pool->_get_next_client(), first_client);
}

TEST_F(KeyPool, KeyThatLeavesAndComesBackStartsEmpty) {
  auto pool = make_pool(Json{"k1"}, 1);
  next_key(*pool);
  pool->update_keys(Json{"k2"});
  pool->update_keys(Json{"k1"});
  EXPECT_EQ(next_key(*pool), "k1");
  EXPECT_TRUE(clock.sleeps().empty());
}

TEST_F(KeyPool, UpdateRestartsRotationAtTheFirstKey) {
  auto pool = make_pool(Json{"k1", "k2", "k3"});
  next_key(*pool);
  pool->update_keys(Json{"k1", "k2", "k3"});
  EXPECT_EQ(next_key(*pool), "k1");
}

TEST_F(KeyPool, LoweredLimitKeepsAFullQueueFullUntilEntriesAge) {
  auto pool = make_pool(Json{"k1"}, 3);
  for (int i = 0; i < 3; ++i) next_key(*pool);
  pool->set_rpm_per_key(1);
  clock.advance(30);
  EXPECT_EQ(next_key(*pool), "k1");
  EXPECT_DOUBLE_EQ(clock.now(), 1'800'000'000.0 + 60.0);
}

// The pool itself, for what the grader does not show: the send gate, the
// holds the service asks for and the cancel check.
class Wire : public ::testing::Test {
 protected:
  // The fixture above has the pool's name.
  using Pool = ::quillfen::KeyPool;
  std::unique_ptr<Pool> make_pool(const Json& keys, long long rpm) {
    auto pool = std::make_unique<Pool>(clock.grader_clock(), "https://gemini.example.invalid", GeminiTimeouts{});
    pool->set_rpm_per_key(rpm);
    pool->update_keys(keys);
    return pool;
  }
  static std::string next_key(Pool& pool) {
    const HandOut hand_out = pool.next_client();
    return hand_out.client ? hand_out.client->api_key() : "";
  }
  double elapsed() const { return clock.now() - start; }

  FakeClock clock;
  double start = clock.now();
};

TEST_F(Wire, RequestsHandedOutEarlyButSentLateStillKeepTheLimitAtTheWire) {
  auto pool = make_pool(Json{"k1"}, 2);
  EXPECT_EQ(next_key(*pool), "k1");
  EXPECT_EQ(next_key(*pool), "k1");
  // Both leave 50 s later (slow image work, a busy machine)...
  clock.advance(50);
  EXPECT_EQ(pool->admit_send("k1"), PoolOutcome::ready);
  EXPECT_EQ(pool->admit_send("k1"), PoolOutcome::ready);
  // ...and the hand-outs free up at 60 s, as the rotation's rules say.
  clock.advance(10);
  EXPECT_EQ(next_key(*pool), "k1");
  EXPECT_TRUE(clock.sleeps().empty());
  // The third request waits until a window after the first one left (and a second more).
  EXPECT_EQ(pool->admit_send("k1"), PoolOutcome::ready);
  EXPECT_DOUBLE_EQ(elapsed(), 50 + 61);
  EXPECT_EQ(pool->send_count(), 3u);
}

TEST_F(Wire, SendHistoryOutlivesTheKeysRemovalFromTheList) {
  auto pool = make_pool(Json{"k1"}, 1);
  next_key(*pool);
  ASSERT_EQ(pool->admit_send("k1"), PoolOutcome::ready);
  pool->update_keys(Json{"k2"});
  pool->update_keys(Json{"k1"});
  EXPECT_EQ(next_key(*pool), "k1");  // a key back in the list starts with an empty queue...
  EXPECT_DOUBLE_EQ(elapsed(), 0);
  EXPECT_EQ(pool->admit_send("k1"), PoolOutcome::ready);  // ...but the service still remembers
  EXPECT_DOUBLE_EQ(elapsed(), 61);
}

TEST_F(Wire, HeldKeyIsPassedOverWhileTheOthersGoOn) {
  auto pool = make_pool(Json{"k1", "k2", "k3"}, 15);
  pool->hold("k1", 30);
  std::vector<std::string> order;
  for (int i = 0; i < 4; ++i) order.push_back(next_key(*pool));
  EXPECT_EQ(order, (std::vector<std::string>{"k2", "k3", "k2", "k3"}));
  EXPECT_TRUE(clock.sleeps().empty());
  clock.advance(30);
  EXPECT_EQ(next_key(*pool), "k1");
  EXPECT_EQ(pool->admit_send("k1"), PoolOutcome::ready);
  EXPECT_TRUE(clock.sleeps().empty());
}

TEST_F(Wire, EveryKeyHeldWaitsForTheFirstToComeBack) {
  auto pool = make_pool(Json{"k1", "k2"}, 15);
  pool->hold("k1", 40);
  pool->hold("k2", 12.5);
  EXPECT_EQ(next_key(*pool), "k2");
  EXPECT_EQ(clock.sleeps(), (std::vector<double>{5.0, 5.0, 2.5}));
  // A client handed out before its key was held waits at the gate.
  clock.clear_sleeps();
  EXPECT_EQ(pool->admit_send("k1"), PoolOutcome::ready);
  EXPECT_DOUBLE_EQ(elapsed(), 40);
}

TEST_F(Wire, KeysHeldForMoreThanAMinuteAreNotWaitedFor) {
  auto pool = make_pool(Json{"k1", "k2"}, 15);
  pool->hold("k1", 3600);
  pool->hold("k2", 61);
  EXPECT_EQ(pool->next_client().outcome, PoolOutcome::held);
  EXPECT_EQ(pool->admit_send("k1"), PoolOutcome::held);
  EXPECT_TRUE(clock.sleeps().empty());
  EXPECT_EQ(pool->hand_out_count(), 0u);
  // A later, shorter request of the service does not shorten a hold.
  pool->hold("k2", 1);
  EXPECT_EQ(pool->next_client().outcome, PoolOutcome::held);
}

TEST_F(Wire, CancelledWaitsEndWithoutAHandOutOrASend) {
  auto pool = make_pool(Json{"k1"}, 1);
  next_key(*pool);
  ASSERT_EQ(pool->admit_send("k1"), PoolOutcome::ready);
  // The client goes away 12 s into the wait for capacity.
  const CancelCheck gone = [this] { return elapsed() >= 12; };
  EXPECT_EQ(pool->next_client(gone).outcome, PoolOutcome::cancelled);
  EXPECT_DOUBLE_EQ(elapsed(), 15);
  EXPECT_EQ(pool->hand_out_count(), 1u);
  EXPECT_EQ(pool->admit_send("k1", gone), PoolOutcome::cancelled);
  EXPECT_EQ(pool->send_count(), 1u);
  // Asked before anything else: a request already gone takes nothing.
  auto fresh = make_pool(Json{"k1"}, 1);
  EXPECT_EQ(fresh->next_client([] { return true; }).outcome, PoolOutcome::cancelled);
  EXPECT_EQ(fresh->hand_out_count(), 0u);
}

TEST(RpmNormalisation, WholeNumberValueAtLeastOne) {
  struct Case {
    Json value;
    long long expected;
  };
  const std::vector<Case> cases = {{15, 15}, {7.9, 7}, {-5, 1}, {0, 1}, {"0", 1}, {" 12 ", 12}, {true, 1}, {nullptr, 1}};
  for (const auto& c : cases) EXPECT_EQ(normalise_rpm(c.value), c.expected) << c.value.dump();
  for (const Json& bad : {Json("abc"), Json("7.5"), Json::array({1})}) {
    EXPECT_THROW(normalise_rpm(bad), std::invalid_argument) << bad.dump();
  }
}

TEST(BuildGrader, ReadsAStoredRecordAndSurvivesHandEditedValues) {
  const Json good = {{"api_keys", {"a", "b"}}, {"current_model", "m1"}, {"rpm_per_key", 4}};
  auto grader = build_grader(good, "https://gemini.example.invalid");
  EXPECT_EQ(grader->api_keys(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(grader->model_name(), "m1");
  EXPECT_EQ(grader->rpm_per_key(), 4);

  const Json broken = {{"api_keys", "not a list"}, {"current_model", 5}, {"rpm_per_key", "many"}};
  auto fallback = build_grader(broken, "https://gemini.example.invalid");
  EXPECT_TRUE(fallback->api_keys().empty());
  EXPECT_EQ(fallback->model_name(), DEFAULT_MODEL_NAME);
  EXPECT_EQ(fallback->rpm_per_key(), 15);
}

}  // namespace
}  // namespace quillfen
