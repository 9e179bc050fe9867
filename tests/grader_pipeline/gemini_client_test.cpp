// The model client over real loopback HTTP: the request it sends, how it
// reads replies and errors, and the keys and addresses it refuses.
#include <gtest/gtest.h>

#include <thread>

#include "fake_gemini/fake_gemini.h"
#include "grader_pipeline/gemini_client.h"
#include "grader_pipeline/grade_reply.h"
#include "support/test_support.h"

namespace quillfen {
namespace {

// A bare server that keeps the last request and answers what it is told.
class RecordingServer {
 public:
  // The handler copies each request into the public fields under the mutex, and tests take the
  // same mutex to read them. The route accepts whatever follows the models path, so an unexpected
  // target is still captured.
  RecordingServer() {
    server_.Post(R"(/v1beta/models/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex_);
      path = req.path;
      target = req.target;
      headers = req.headers;
      body = req.body;
      res.status = status;
      res.set_content(reply, "application/json; charset=UTF-8");
    });
    // Binding happens before the thread starts, so the port is known when the constructor returns.
    // The loop below then waits until the server accepts work, which keeps a stop from coming
    // before the start.
    port = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~RecordingServer() {
    // The stop makes listen_after_bind return; without it the join would wait forever.
    server_.stop();
    thread_.join();
  }
  void set_reply(int new_status, std::string new_reply) {
    std::lock_guard lock(mutex_);
    status = new_status;
    reply = std::move(new_reply);
  }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port); }

  std::mutex mutex_;
  std::string path, target, body;
  httplib::Headers headers;
  int status = 200;
  std::string reply = R"({"candidates":[{"content":{"parts":[{"text":"안녕"}]}}]})";
  int port = 0;

 private:
  httplib::Server server_;
  std::thread thread_;
};

TEST(GeminiClient, SendsTheKeyInTheHeaderAndTheDocumentedBody) {
  RecordingServer server;
  GeminiClient client("AIzaTestKey", server.base_url());
  const std::string body = GeminiClient::request_body("프롬프트", "지시문", "aGVsbG8=", "image/png");
  EXPECT_EQ(client.generate_content("gemini-3.5-flash-lite", body), "안녕");

  // The lock is declared after the server and so is released before the server is destroyed.
  std::lock_guard lock(server.mutex_);
  EXPECT_EQ(server.path, "/v1beta/models/gemini-3.5-flash-lite:generateContent");
  EXPECT_EQ(server.target.find("AIza"), std::string::npos);  // never in the URL
  EXPECT_EQ(server.headers.find("x-goog-api-key")->second, "AIzaTestKey");
  // Comparing parsed JSON checks the content of the body without depending on its whitespace.
  const Json sent = Json::parse(server.body);
  EXPECT_EQ(sent, Json::parse(R"({
    "contents": [{"role": "user", "parts": [
      {"text": "프롬프트"},
      {"inlineData": {"mimeType": "image/png", "data": "aGVsbG8="}}]}],
    "systemInstruction": {"parts": [{"text": "지시문"}]},
    "generationConfig": {"temperature": 0.0, "responseMimeType": "application/json"}})"));
}

TEST(GeminiClient, ModelNameCannotChangeThePath) {
  RecordingServer server;
  GeminiClient client("key", server.base_url());
  // The slash, question mark, equals sign and hash must arrive percent-encoded. Left as they are,
  // they would add a path segment, start a query or cut the target off.
  client.generate_content("../x?key=1#y", GeminiClient::request_body("p", "s", "", "image/png"));
  std::lock_guard lock(server.mutex_);
  EXPECT_EQ(server.target, "/v1beta/models/..%2Fx%3Fkey%3D1%23y:generateContent");
}

TEST(GeminiClient, FailedRequestDescriptionStartsWithCodeAndStatus) {
  RecordingServer server;
  server.set_reply(429, R"({"error": {"code": 429, "message": "You exceeded your current quota.", "status": "RESOURCE_EXHAUSTED", "details": []}})");
  GeminiClient client("key", server.base_url());
  try {
    client.generate_content("m", "{}");
    FAIL() << "no error";
  } catch (const GeminiError& error) {
    EXPECT_EQ(error.status, 429);
    EXPECT_STREQ(error.what(), "429 RESOURCE_EXHAUSTED: You exceeded your current quota.");
  }
  // A body that is not JSON has no status name or message to read, so only the leading code is
  // checked.
  server.set_reply(502, "<html>bad gateway</html>");
  // The inner catch inspects the message and rethrows, so the outer check still sees the exception
  // and fails if none was thrown.
  EXPECT_THROW(
      {
        try {
          client.generate_content("m", "{}");
        } catch (const GeminiError& error) {
          EXPECT_EQ(std::string(error.what()).rfind("502 ", 0), 0u) << error.what();
          throw;
        }
      },
      GeminiError);
}

TEST(GeminiClient, RetryDelayOfTheServiceIsReadFromRetryInfo) {
  const auto body = [](const Json& details) {
    return Json{{"error", {{"code", 429}, {"status", "RESOURCE_EXHAUSTED"}, {"details", details}}}}.dump(2);
  };
  const Json quota = {{"@type", "type.googleapis.com/google.rpc.QuotaFailure"}, {"violations", Json::array()}};
  const auto retry = [](const Json& delay) {
    return Json{{"@type", "type.googleapis.com/google.rpc.RetryInfo"}, {"retryDelay", delay}};
  };
  struct Case {
    std::string body;
    std::optional<double> seconds;
  };
  // A delay counts only as a text with plain decimal digits and a closing "s", inside an entry of
  // the RetryInfo type. A missing unit, a sign, an exponent, a bare number or another type gives
  // no value, and so does a body that is not JSON.
  const std::vector<Case> cases = {
      {body(Json::array({quota, retry("30s")})), 30.0},
      {body(Json::array({retry("1.5s")})), 1.5},
      {body(Json::array({retry("0.250s")})), 0.25},
      {body(Json::array({retry("30")})), std::nullopt},
      {body(Json::array({retry("-3s")})), std::nullopt},
      {body(Json::array({retry("1e9s")})), std::nullopt},
      {body(Json::array({retry(30)})), std::nullopt},
      {body(Json::array({{{"@type", "type.googleapis.com/google.rpc.Other"}, {"retryDelay", "5s"}}})), std::nullopt},
      {body(Json::array({quota})), std::nullopt},
      {"<html>busy</html>", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(retry_delay_of(c.body), c.seconds) << c.body;

  // The cases above call the parser directly; this part checks that the value also reaches the
  // exception thrown by a real request.
  RecordingServer server;
  server.set_reply(429, body(Json::array({quota, retry("30s")})));
  GeminiClient client("key", server.base_url());
  try {
    client.generate_content("m", "{}");
    FAIL() << "no error";
  } catch (const GeminiError& error) {
    EXPECT_EQ(error.retry_delay, 30.0);
  }
}

// The service took the request, then the connection died before any reply:
// libcurl would resend it on a fresh connection, uncounted by the key pool.
TEST(GeminiClient, RequestWhoseConnectionDiesIsNeverSentTwice) {
  testing::FakeGemini fake;
  ASSERT_TRUE(fake.start());
  const Json ok = {{"text", "{}"}};
  // A rule without conditions matches each request, so the three replies are used strictly in
  // turn: answer, drop, answer.
  fake.set_rules(Json::array({{{"replies", Json::array({ok, {{"drop_connection", true}}, ok})}}}));
  GeminiClient client("key", fake.base_url());
  const std::string body = GeminiClient::request_body("p", "s", "aGVsbG8=", "image/png");
  EXPECT_EQ(client.generate_content("m", body), "{}");
  EXPECT_THROW(client.generate_content("m", body), GeminiError);
  // The server records a request before it drops the connection, so a hidden resend would show up
  // as a third record. It would also have received the third reply, and the call above would not
  // have thrown.
  EXPECT_EQ(fake.requests().size(), 2u);
  EXPECT_EQ(client.generate_content("m", body), "{}");

  const Json records = fake.requests();
  ASSERT_EQ(records.size(), 3u);
  // The second request went over the kept-alive connection of the first.
  EXPECT_EQ(records[0]["client_port"], records[1]["client_port"]);
}

TEST(GeminiClient, UnreachableServiceIsAnError) {
  int port;
  {
    // The server lives only long enough to obtain a port. Once it is destroyed nothing listens
    // there, and the request made below fails to connect.
    RecordingServer gone;
    port = gone.port;
  }
  GeminiClient client("key", "http://127.0.0.1:" + std::to_string(port));
  EXPECT_THROW(client.generate_content("m", "{}"), GeminiError);
}

TEST(GeminiClient, ReplyText) {
  struct Case {
    const char* reply;
    std::optional<std::string> text;
  };
  // Text parts are joined in order and parts marked as thoughts are left out, while a thought
  // signature alone does not exclude a part. An empty text is still a text, unlike a reply without
  // parts or candidates, which gives no value.
  const std::vector<Case> cases = {
      {R"({"candidates":[{"content":{"parts":[{"text":"a"},{"text":"b"}]}}]})", "ab"},
      {R"({"candidates":[{"content":{"parts":[{"text":"t","thought":true},{"text":"x","thoughtSignature":"s"}]}}]})", "x"},
      {R"({"candidates":[{"content":{"parts":[{"text":""}]}}]})", ""},
      {R"({"candidates":[{"content":{"role":"model"},"finishReason":"MAX_TOKENS"}]})", std::nullopt},
      {R"({"promptFeedback":{"blockReason":"SAFETY"}})", std::nullopt},
      {R"({"candidates":[]})", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(reply_text(c.reply), c.text) << c.reply;
  EXPECT_THROW(reply_text("not json"), std::runtime_error);
}

TEST(GeminiClient, RefusesKeysThatCouldInjectIntoTheHeader) {
  // The list covers line breaks, a tab, a control character, a space, bytes outside ASCII and the
  // empty key. The constructor itself throws, so a bad key never gets as far as a request.
  for (const char* key : {"abc\r\nX-Evil: 1", "tab\tkey", "nul\x01", "space key", "\xED\x82\xA4", ""}) {
    EXPECT_THROW(GeminiClient(key, "https://gemini.example.invalid"), std::invalid_argument) << key;
  }
  EXPECT_NO_THROW(GeminiClient("AIza-Sy_09azAZ", "https://gemini.example.invalid"));
}

TEST(GeminiClient, PlainHttpOnlyForLoopback) {
  struct Case {
    const char* url;
    bool safe;
  };
  // The decision has to rest on the exact host. A name that merely begins with a loopback address
  // is refused, and so is a loopback address in the user part before an @. The whole 127 range
  // counts as loopback, a private address does not, and scheme and host are compared without
  // regard to case.
  const std::vector<Case> cases = {{"https://generativelanguage.googleapis.com", true},
                                   {"http://127.0.0.1:8080", true},
                                   {"http://127.3.4.5", true},
                                   {"http://localhost:9/", true},
                                   {"http://[::1]:80", true},
                                   {"HTTP://LOCALHOST", true},
                                   {"http://example.com", false},
                                   {"http://127.0.0.1.evil.com", false},
                                   {"http://127.0.0.1@evil.com", false},
                                   {"http://10.0.0.1", false},
                                   {"ftp://127.0.0.1", false},
                                   {"", false}};
  for (const auto& c : cases) {
    EXPECT_EQ(is_safe_base_url(c.url), c.safe) << c.url;
    // The constructor must apply the same rule as the free function, so a refused address cannot
    // be used by skipping the check.
    if (!c.safe) {
      EXPECT_THROW(GeminiClient("key", c.url), std::invalid_argument) << c.url;
    }
  }
}

TEST(GeminiClient, OneClientServesManyThreads) {
  RecordingServer server;
  GeminiClient client("key", server.base_url());
  std::vector<std::thread> threads;
  std::atomic<int> ok = 0;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      // Each correct reply adds 1, so 8 threads with 10 requests each must reach 80. A reply mixed
      // up between threads would leave the sum short.
      for (int i = 0; i < 10; ++i) ok += client.generate_content("m", "{}") == "안녕";
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(ok, 80);
}

}  // namespace
}  // namespace quillfen

namespace quillfen {
namespace {

// A reply nested far deeper than any real one is a reply that cannot be read,
// never a crash while reading it.
TEST(GeminiClient, DeeplyNestedRepliesAreUnreadableNotFatal) {
  // With 200000 levels, a reader that recurses once per level would be likely to exhaust the
  // stack, which no exception handler can catch.
  const std::string deep = std::string(200000, '[') + std::string(200000, ']');
  EXPECT_THROW(reply_text(deep), std::runtime_error);
  // Each reader reports the unreadable body in its own way: no delay here, a general description
  // that still begins with the code next, and an exception for the grading reply.
  EXPECT_EQ(retry_delay_of(R"({"error": {"details": )" + deep + "}}"), std::nullopt);
  EXPECT_EQ(error_description(500, R"({"error": )" + deep + "}").rfind("500 HTTP 오류: ", 0), 0u);
  // The score beside the nested value is a valid one, yet the reply as a whole must be refused.
  EXPECT_THROW(read_grading_reply(R"({"최종점수": 3, "ocr_text": )" + deep + "}"), std::runtime_error);
}

}  // namespace
}  // namespace quillfen
