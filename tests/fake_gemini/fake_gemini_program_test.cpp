// The fake_gemini program as the browser tests use it: it announces its
// port, follows its control API and stops on SIGTERM.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QBuffer>
#include <QImage>
#include <cstdio>

#include "common/json.h"
#include "support/test_support.h"
#include "support/png_bytes.h"

namespace quillfen {
namespace {

std::string grey_png_base64(int level) {
  return QByteArray::fromStdString(testing::grey_png(8, 8, level)).toBase64().toStdString();
}

// Each test gets its own process and port, so rules and records cannot leak from one test to
// another.
class FakeGeminiProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      dup2(out[1], STDOUT_FILENO);
      close(out[0]);
      const std::string program = (testing::build_dir() / "tests/fake_gemini/fake_gemini").string();
      execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
      // Reached only if execl fails. _exit ends the child without running the test program's exit
      // handlers or flushing its copied buffers.
      _exit(127);
    }
    // With the parent's write end open, fgets would wait forever for a child that died without a
    // line, instead of seeing the end of the pipe.
    close(out[1]);
    FILE* stream = fdopen(out[0], "r");
    char line[64] = {0};
    // Blocks until the program announces its port, so no test sends a request too early.
    ASSERT_NE(std::fgets(line, sizeof line, stream), nullptr);
    ASSERT_EQ(std::sscanf(line, "PORT %d", &port), 1) << line;
    fclose(stream);
  }
  void TearDown() override {
    // The check matters: pid stays -1 if SetUp stops before the fork, and kill(-1, SIGTERM) would
    // signal every process this user may signal.
    if (pid > 0) {
      kill(pid, SIGTERM);
      int status = 0;
      waitpid(pid, &status, 0);
      // The program must handle SIGTERM and return 0 itself; being killed by the signal fails
      // here.
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
  }

  httplib::Result generate(const std::string& key, const std::string& prompt, int grey) {
    const Json body = {{"contents", {{{"role", "user"},
                                      {"parts", {{{"text", prompt}},
                                                 {{"inlineData", {{"mimeType", "image/png"}, {"data", grey_png_base64(grey)}}}}}}}}}};
    httplib::Headers headers;
    // An empty key leaves the header out altogether, which is the 403 case and not the 400 one.
    if (!key.empty()) headers.emplace("x-goog-api-key", key);
    return testing::local_client(port)->Post("/v1beta/models/gemini-x:generateContent", headers, body.dump(),
                                             "application/json");
  }
  static std::string text_of(const httplib::Result& res) {
    // A thought part, if there is one, comes first, so the answer is taken from the back.
    return Json::parse(res->body)["candidates"][0]["content"]["parts"].back()["text"].get<std::string>();
  }

  pid_t pid = -1;
  int port = 0;
};

TEST_F(FakeGeminiProgram, FollowsItsRulesAndRecordsRequests) {
  auto control = testing::local_client(port);
  const Json rules = Json::array({{{"prompt_contains", "문항A"}, {"replies", {{{"text", "a1"}}, {{"text", "a2"}}}}},
                                  {{"prompt_contains", "문항B"}, {"cycle", true}, {"replies", {{{"text", "b1"}}, {{"text", "b2"}}}}},
                                  {{"grey_min", 0}, {"grey_max", 100}, {"replies", {{{"status", 429}}}}}});
  ASSERT_EQ(control->Post("/_control/rules", rules.dump(), "application/json")->status, 200);
  ASSERT_EQ(control->Post("/_control/default", R"({"text": "기본"})", "application/json")->status, 200);

  EXPECT_EQ(text_of(generate("k1", "문항A 채점", 200)), "a1");
  EXPECT_EQ(text_of(generate("k1", "문항A 채점", 200)), "a2");
  // A different key still gets "a2", as the reply counter belongs to the rule and not to the key.
  EXPECT_EQ(text_of(generate("k2", "문항A 채점", 200)), "a2");  // the last reply repeats
  for (const char* expected : {"b1", "b2", "b1"}) EXPECT_EQ(text_of(generate("k1", "문항B", 200)), expected);
  // Neither prompt rule matches this text, so grey 50 falls to the third rule; the same prompt
  // with grey 200 is outside 0 to 100 and gets the default.
  const auto limited = generate("k2", "다른 문항", 50);
  EXPECT_EQ(limited->status, 429);
  EXPECT_EQ(Json::parse(limited->body)["error"]["status"], "RESOURCE_EXHAUSTED");
  EXPECT_EQ(text_of(generate("k3", "다른 문항", 200)), "기본");

  const auto missing_key = generate("", "x", 200);
  EXPECT_EQ(missing_key->status, 403);
  EXPECT_EQ(Json::parse(missing_key->body)["error"]["code"], 403);

  const Json records = Json::parse(control->Get("/_control/requests")->body);
  // Three requests for the first rule, three for the second, the limited one and the default one;
  // the call without a key was refused before recording.
  ASSERT_EQ(records.size(), 8u);
  EXPECT_EQ(records[0]["key"], "k1");
  EXPECT_EQ(records[0]["model"], "gemini-x");
  EXPECT_EQ(records[0]["prompt"], "문항A 채점");
  EXPECT_EQ(records[0]["mime_type"], "image/png");
  // Index 6 is the limited request, so a request answered with an error is recorded as well.
  EXPECT_DOUBLE_EQ(records[6]["grey_mean"].get<double>(), 50.0);
  EXPECT_TRUE(records[7]["time"].is_number());

  ASSERT_EQ(control->Post("/_control/reset", "", "application/json")->status, 200);
  EXPECT_TRUE(Json::parse(control->Get("/_control/requests")->body).empty());
  // After a reset the default reply is a grading result with the score 1.
  EXPECT_EQ(Json::parse(text_of(generate("k1", "문항A", 200)))["최종점수"], 1);
}

}  // namespace
}  // namespace quillfen
