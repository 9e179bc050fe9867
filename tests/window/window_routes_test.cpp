// The four HTTP twins over real loopback HTTP, against the headless layer.
#include <gtest/gtest.h>


#include "app/http_server.h"
#include "app/routes.h"
#include "app/window/app_api.h"
#include "app/window/headless_window_layer.h"
#include "support/test_support.h"

namespace quillfen {
namespace {
using testing::LogCapture;

class WindowRoutesTest : public ::testing::Test {
 protected:
  // The window is opened and the routes are registered before start(), so the first request finds
  // both. Port 0 lets the system pick a free port, so the client can be made only once the server
  // is listening and port() is known.
  WindowRoutesTest() : api(&layer), server(config()) {
    api.open_main_window();
    register_window_routes(server, api);
    // Throws because GoogleTest's ASSERT macros cannot be used in a constructor.
    if (!server.start()) throw std::runtime_error("bind failed");
    client = testing::local_client(server.port());
  }
  // Stops the server while api and layer still exist, since members are destroyed after this body.
  ~WindowRoutesTest() override { server.stop(); }
  static ServerConfig config() {
    ServerConfig c;
    c.port = 0;
    return c;
  }

  // A missing reply throws, as a method that returns a value cannot use ASSERT. A wrong status
  // only marks the test as failed, and the body is still parsed.
  Json post(const std::string& path, const std::string& body, const std::string& type, int expected_status = 200) {
    auto res = client->Post(path, body, type);
    if (!res) throw std::runtime_error("no reply");
    EXPECT_EQ(res->status, expected_status) << res->body;
    return Json::parse(res->body);
  }
  Json get(const std::string& path) {
    auto res = client->Get(path);
    if (!res) throw std::runtime_error("no reply");
    EXPECT_EQ(res->status, 200) << res->body;
    return Json::parse(res->body);
  }

  HeadlessWindowLayer layer;
  AppApi api;
  LocalServer server;
  std::unique_ptr<httplib::Client> client;
};

TEST_F(WindowRoutesTest, ToggleMaximizeByPostAndGetRepliesTheFlag) {
  EXPECT_EQ(post("/api/toggle_maximize", "", "text/plain"), Json({{"status", "ok"}, {"maximized", true}}));
  EXPECT_EQ(get("/api/toggle_maximize"), Json({{"status", "ok"}, {"maximized", false}}));
  EXPECT_FALSE(layer.window(*api.state().window)->maximized);
}

// The body plays no part in opening and closing: even "not json" sent as application/json is
// accepted.
TEST_F(WindowRoutesTest, ReferenceWindowTwinsOpenFocusAndClose) {
  EXPECT_EQ(get("/api/close_ref_window"), Json({{"status", "closed"}}));
  EXPECT_EQ(post("/api/open_ref_window", "{\"ignored\": true}", "application/json"), Json({{"status", "opened"}}));
  EXPECT_EQ(get("/api/open_ref_window"), Json({{"status", "focused"}}));
  EXPECT_EQ(layer.alive_windows().size(), 2u);
  EXPECT_EQ(post("/api/close_ref_window", "not json", "application/json"), Json({{"status", "closed"}}));
  EXPECT_EQ(layer.alive_windows().size(), 1u);
}

// get() and post() expect 200 here, so these calls also check that a failed operation is reported
// in the body alone.
TEST_F(WindowRoutesTest, TwinFailuresAreAnsweredWithStatus200) {
  layer.fail(WindowOp::Maximize, "최대화 실패");
  layer.fail(WindowOp::Create, "생성 실패");
  EXPECT_EQ(get("/api/toggle_maximize"), Json({{"status", "error"}, {"message", "최대화 실패"}}));
  EXPECT_EQ(get("/api/open_ref_window"), Json({{"status", "error"}, {"message", "생성 실패"}}));
  EXPECT_EQ(post("/api/open_external_url", "{\"url\": \"javascript:alert(1)\"}", "application/json")["status"],
            "error");
}

// With text/plain the address in the body is not used and the default opens; a charset parameter
// after application/json changes nothing. {}, null, [] and false are accepted but carry no
// address, so they open the default too.
TEST_F(WindowRoutesTest, ExternalUrlTwinTakesTheAddressOnlyFromAJsonBody) {
  struct Case {
    const char* label;
    std::function<Json()> call;
    std::string opened;
  };
  const std::vector<Case> cases = {
      {"GET", [&] { return get("/api/open_external_url"); }, DEFAULT_EXTERNAL_URL},
      {"POST text/plain",
       [&] { return post("/api/open_external_url", "{\"url\": \"https://a.example\"}", "text/plain"); },
       DEFAULT_EXTERNAL_URL},
      {"POST with url",
       [&] { return post("/api/open_external_url", "{\"url\": \"https://a.example/x?y=1\"}", "application/json"); },
       "https://a.example/x?y=1"},
      {"POST charset",
       [&] { return post("/api/open_external_url", "{\"url\": \"http://b.example\"}", "application/json; charset=utf-8"); },
       "http://b.example"},
      {"POST {}", [&] { return post("/api/open_external_url", "{}", "application/json"); }, DEFAULT_EXTERNAL_URL},
      {"POST null", [&] { return post("/api/open_external_url", "null", "application/json"); }, DEFAULT_EXTERNAL_URL},
      {"POST []", [&] { return post("/api/open_external_url", "[]", "application/json"); }, DEFAULT_EXTERNAL_URL},
      {"POST false", [&] { return post("/api/open_external_url", "false", "application/json"); }, DEFAULT_EXTERNAL_URL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Counting before each call ties back() to this case; an older entry equal to the default
    // could otherwise pass for a new one.
    const size_t before = layer.opened_urls().size();
    EXPECT_EQ(c.call(), Json({{"status", "ok"}}));
    ASSERT_EQ(layer.opened_urls().size(), before + 1);
    EXPECT_EQ(layer.opened_urls().back(), c.opened);
  }
}

TEST_F(WindowRoutesTest, ExternalUrlTwinRefusesOtherSchemesWithItsErrorReply) {
  for (const char* url : {"javascript:alert(1)", "file:///etc/passwd", "data:text/html,x"}) {
    SCOPED_TRACE(url);
    LogCapture log;
    const Json reply = post("/api/open_external_url", Json({{"url", url}}).dump(), "application/json");
    EXPECT_EQ(reply["status"], "error");
    EXPECT_TRUE(log.contains("외부 URL 열기 실패: "));
  }
  // A url key holding null counts as a given address and is refused, while {} above has no key and
  // opens the default.
  const Json reply = post("/api/open_external_url", "{\"url\": null}", "application/json");
  EXPECT_EQ(reply["status"], "error");
  EXPECT_TRUE(layer.opened_urls().empty());
}

TEST_F(WindowRoutesTest, ExternalUrlRefusesHiddenCharactersAndHugeAddresses) {
  const std::string base = "https://a.example/";
  // The override string is split in two because "f" is a hex digit and would be read as part of
  // the \xAE escape. The last entry adds 2 << 20, or 2,097,152, letters to the base.
  const std::vector<std::string> refused = {
      base + "\xC2\x85x",                      // next line (C1 control)
      base + "x\xC2\xA0y",                     // no-break space
      base + "\xE2\x80\xAE" "fdp.exe",         // right-to-left override
      base + "\xE2\x80\x8Bx",                  // zero-width space
      base + "\xE3\x80\x80x",                  // ideographic space
      base + "\r\n2026-12-18 00:00:00,000 [INFO] forged",
      base + std::string(2 << 20, 'a'),
  };
  for (const std::string& url : refused) {
    // Cut to 40 bytes to keep the two-megabyte address out of the trace.
    SCOPED_TRACE(url.substr(0, 40));
    LogCapture log;
    EXPECT_EQ(post("/api/open_external_url", Json({{"url", url}}).dump(), "application/json")["status"], "error");
    ASSERT_TRUE(log.contains("외부 URL 열기 실패: "));
    // The 4096 limit holds for the huge address as well, so the log has to shorten what it quotes.
    // The ASSERT above makes sure the loop has a line to check.
    for (const std::string& line : log.lines()) {
      EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos) << "a request must not forge log lines";
      EXPECT_LT(line.size(), 4096u);
    }
  }
  EXPECT_TRUE(layer.opened_urls().empty());
  // Korean addresses and long ones of a real size still open.
  for (const std::string& url : {std::string("https://ko.wikipedia.org/wiki/한글"), base + std::string(2000, 'a')}) {
    EXPECT_EQ(post("/api/open_external_url", Json({{"url", url}}).dump(), "application/json")["status"], "ok");
    EXPECT_EQ(layer.opened_urls().back(), url);
  }
  // The log line of a refused address shows its control characters escaped.
  LogCapture log;
  post("/api/open_external_url", Json({{"url", base + "\r\nx"}}).dump(), "application/json");
  // The backslashes are doubled in this literal: the log must hold \r\n as four visible
  // characters, not as the two control characters.
  EXPECT_TRUE(log.contains("a.example/\\r\\nx"));
}

// The 400 reply carries "error" instead of "status", and the twin's own log line is absent, which
// tells this refusal from one by the twin. Unlike [] and null, which open the default, [1], a bare
// string and 7 are refused, and so is an empty body.
TEST_F(WindowRoutesTest, AnUnreadableJsonBodyGetsTheServersOwnErrorReplyAndOpensNothing) {
  for (const char* body : {"{\"url\": ", "", "[1]", "\"https://a.example\"", "7"}) {
    SCOPED_TRACE(body);
    LogCapture log;
    const Json reply = post("/api/open_external_url", body, "application/json", 400);
    EXPECT_TRUE(reply.contains("error"));
    EXPECT_FALSE(reply.contains("status"));
    EXPECT_FALSE(log.contains("외부 URL 열기 실패"));
  }
  EXPECT_TRUE(layer.opened_urls().empty());
}

}  // namespace
}  // namespace quillfen
