/*
 * Runs LocalServer on loopback ports and checks its replies from outside, through httplib clients
 * for ordinary requests and raw sockets where the exact bytes or the connection's lifetime matter.
 * LocalServerTest starts a server with a small file tree and a handful of probe routes before its
 * test body; ConnectionLimitsTest leaves the start to the test, which picks the cap and the header
 * deadline. Both stop the server in TearDown. The port is known after start(), so the clients,
 * Host values and origins are built from server->port(). The two tests at the end use no fixture
 * because they check start() and stop() themselves.
 */
#include "app/http_server.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "support/test_support.h"

namespace quillfen {
namespace {
namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

// A real server on a free loopback port, serving a small static tree.
class LocalServerTest : public ::testing::Test {
 protected:
  // A failed ASSERT here skips the test body, but gtest still runs TearDown, so stop() must also
  // cope with a server that did not start.
  void SetUp() override {
    write_file(dir / "static/css/custom.css", "body{}");
    write_file(dir / "static/uploads/student_0a1b2c3d_0.png", "PNGDATA");
    write_file(dir / "templates/index.html", "<h1>메인</h1>");
    write_file(dir / "templates/ref_guide.html", "<h1>참고</h1>");
    // Lies next to static/, not inside it. Its text is the marker that the path tests search for
    // in replies.
    write_file(dir / "secret.txt", "do not serve");
    ServerConfig config;
    // Port 0 lets the system pick a free port, so test runs side by side do not collide.
    config.port = 0;
    config.static_dir = dir / "static";
    config.template_dir = (dir / "templates").string();
    server = std::make_unique<LocalServer>(config);
    // The 3 s must stay above the 2.5 s bound in ASlowHandlerDelaysNoOtherRequest, or that test
    // could no longer tell waiting from serving in parallel.
    server->get("/api/slow", [](const Request&, Response& res) {
      std::this_thread::sleep_for(std::chrono::seconds(3));
      send_json(res, Json{{"slow", true}});
    });
    server->get("/api/throws", [](const Request&, Response&) {
      throw std::runtime_error("boom");
    });
    // 1024 is the body limit in bytes: the 4096-byte post further down gets 413. The handler
    // checks nothing itself, so the 400 for broken JSON has to come from parse_json_body and the
    // server around it.
    server->post("/api/echo", 1024, [](const Request& req, Response& res) {
      send_json(res, parse_json_body(req));
    });
    server->post_streaming("/api/stream", 1024, [](const Request&, Response& res,
                                             const ContentReader& reader) {
      // Counts the bytes instead of keeping them. Returning true from the callback asks for more
      // data; the reader itself returns false once the body breaks the limit, and the handler must
      // then leave the response as it is.
      size_t length = 0;
      if (!reader([&](const char*, size_t n) { length += n; return true; })) return;  // status set by the reader
      send_json(res, Json{{"length", length}});
    });
    ASSERT_TRUE(server->start());
  }

  void TearDown() override { server->stop(); }

  // Makes a new client, and so a new connection, per call. That lets threads call it side by side
  // without sharing a client.
  std::unique_ptr<httplib::Client> client() { return testing::local_client(server->port()); }
  // The port is part of the value because the server refuses a Host without it.
  std::string host() const { return "127.0.0.1:" + std::to_string(server->port()); }

  // Declared before the server so that it is destroyed after it: members go in reverse order, and
  // the folder must outlast the server that reads from it.
  TempDir dir;
  std::unique_ptr<LocalServer> server;
};

TEST_F(LocalServerTest, ServesPagesAndStaticFilesWithTheirTypes) {
  auto c = client();
  auto page = c->Get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->body, "<h1>메인</h1>");
  EXPECT_EQ(page->get_header_value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(c->Get("/ref_guide")->body, "<h1>참고</h1>");
  auto css = c->Get("/static/css/custom.css");
  EXPECT_EQ(css->status, 200);
  EXPECT_EQ(css->get_header_value("Content-Type"), "text/css; charset=utf-8");
  auto image = c->Get("/static/uploads/student_0a1b2c3d_0.png");
  EXPECT_EQ(image->body, "PNGDATA");
  EXPECT_EQ(image->get_header_value("Content-Type"), "image/png");
}

// A path registered under another method gives 405, an unknown one 404. "/staticx/..." checks that
// the static prefix is matched up to its slash, not just as leading text.
TEST_F(LocalServerTest, UnknownPathsAre404AndWrongMethods405) {
  auto c = client();
  EXPECT_EQ(c->Get("/nothing")->status, 404);
  EXPECT_EQ(c->Get("/static/missing.js")->status, 404);
  EXPECT_EQ(c->Get("/api/echo")->status, 405);
  EXPECT_EQ(c->Post("/api/slow", "", "text/plain")->status, 405);
  EXPECT_EQ(c->Get("/staticx/css/custom.css")->status, 404);
}

TEST_F(LocalServerTest, StaticRouteNeverLeavesTheStaticFolder) {
  // Both links sit inside static/ but lead out of it, so "/static/up/secret.txt" holds no ".." and
  // still ends at the secret. A check on the path's text alone would let it through; the resolved
  // location has to count.
  fs::create_symlink(dir / "secret.txt", dir / "static/link.txt");
  fs::create_directory_symlink(dir.path(), dir / "static/up");
  // Plain, percent-encoded and backslash forms of climbing out, absolute paths, then the links.
  // The last three name folders or use a "." segment: "/static/./css/custom.css" would resolve to
  // a real file and is still expected to be 404.
  const std::vector<std::string> attempts = {
      "/static/../secret.txt", "/static/%2e%2e/secret.txt", "/static/%2E%2E%2Fsecret.txt",
      "/static/..%5csecret.txt", "/static//etc/passwd", "/static/%2fetc%2fpasswd",
      "/static/link.txt", "/static/up/secret.txt", "/static/css/../../secret.txt",
      "/static/", "/static/css", "/static/./css/custom.css"};
  auto c = client();
  for (const auto& path : attempts) {
    SCOPED_TRACE(path);
    auto res = c->Get(path);
    ASSERT_TRUE(res);
    // The same status as for a missing file, so the reply does not tell whether something exists
    // outside the folder.
    EXPECT_EQ(res->status, 404);
    EXPECT_EQ(res->body.find("do not serve"), std::string::npos);
  }
}

TEST_F(LocalServerTest, ASlowHandlerDelaysNoOtherRequest) {
  std::thread slow([this] { client()->Get("/api/slow"); });
  // Gives the slow request time to reach its handler before the others are sent.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::vector<std::thread> others;
  std::atomic<int> served{0};
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 20; ++i) {
    others.emplace_back([&] {
      if (auto res = client()->Get("/static/css/custom.css"); res && res->status == 200) ++served;
    });
  }
  for (auto& t : others) t.join();
  // Taken before slow.join(), which would add the rest of the 3 s. The slow request began about
  // 100 ms before the clock, so requests queued behind it would finish near 2.9 s, past the 2.5 s
  // bound.
  const auto elapsed = std::chrono::steady_clock::now() - start;
  slow.join();
  EXPECT_EQ(served, 20);
  // The slow handler sleeps 3 s; the others must have been served meanwhile.
  EXPECT_LT(elapsed, std::chrono::milliseconds(2500));
}

TEST_F(LocalServerTest, AThrowingHandlerGets500AndTheServerGoesOn) {
  auto c = client();
  auto res = c->Get("/api/throws");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 500);
  EXPECT_EQ(Json::parse(res->body)["error"], "boom");
  // httplib can report an exception's text in this header by itself; here the text belongs in the
  // JSON body alone.
  EXPECT_FALSE(res->has_header("EXCEPTION_WHAT"));
  EXPECT_EQ(c->Get("/static/css/custom.css")->status, 200);
}

TEST_F(LocalServerTest, UnreadableJsonBodyIs400) {
  auto res = client()->Post("/api/echo", "{broken", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400);
  EXPECT_TRUE(Json::parse(res->body).contains("error"));
}

TEST_F(LocalServerTest, ForeignHostIsRefused) {
  const std::vector<std::pair<std::string, int>> hosts = {
      {"127.0.0.1:PORT", 200}, {"localhost:PORT", 200}, {"LOCALHOST:PORT", 200},
      {"evil.example:PORT", 403}, {"127.0.0.1", 403}, {"127.0.0.1:1", 403}, {"", 403}};
  // Bound by value because the placeholder is replaced in the copy; the table is const.
  for (auto [host_value, expected] : hosts) {
    if (auto at = host_value.find("PORT"); at != std::string::npos) host_value.replace(at, 4, std::to_string(server->port()));
    SCOPED_TRACE(host_value);
    auto res = client()->Get("/static/css/custom.css", {{"Host", host_value}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, expected);
  }
}

TEST_F(LocalServerTest, ApiRequestsFromForeignOriginsAreRefused) {
  const std::string port = std::to_string(server->port());
  // Scheme, host and port must all match, so https on the right port is refused. Browsers send
  // "null" for a page without a usable origin, such as a sandboxed frame, and that counts as
  // foreign.
  const std::vector<std::pair<std::string, int>> origins = {
      {"http://127.0.0.1:" + port, 200}, {"http://localhost:" + port, 200},
      {"http://evil.example", 403}, {"null", 403}, {"http://127.0.0.1:1", 403}, {"https://127.0.0.1:" + port, 403}};
  for (const auto& [origin, expected] : origins) {
    SCOPED_TRACE(origin);
    auto res = client()->Post("/api/echo", {{"Origin", origin}}, "{}", "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, expected);
  }
  // Requests without Origin (the app's own GETs, command-line tools) are served.
  EXPECT_EQ(client()->Post("/api/echo", "{}", "application/json")->status, 200);
  // Pages and static files are not API routes: a cross-site image load is harmless.
  EXPECT_EQ(client()->Get("/static/css/custom.css", {{"Origin", "http://evil.example"}})->status, 200);
}

TEST_F(LocalServerTest, OversizedAndChunkedBodiesGetAClearError) {
  auto big = client()->Post("/api/echo", std::string(4096, ' '), "application/json");
  ASSERT_TRUE(big);
  EXPECT_EQ(big->status, 413);
  EXPECT_NE(Json::parse(big->body)["error"].get<std::string>().find("너무 큽니다"), std::string::npos);

  // A handler that reads the body itself is held to the same limit.
  auto streamed = client()->Post("/api/stream", std::string(4096, 'x'), "application/octet-stream");
  ASSERT_TRUE(streamed);
  EXPECT_EQ(streamed->status, 413);
  EXPECT_NE(Json::parse(streamed->body)["error"].get<std::string>().find("너무 큽니다"), std::string::npos);
  // 1000 bytes stay under the 1024 limit, which shows that the refusal above came from the size
  // and not from streaming.
  EXPECT_EQ(Json::parse(client()->Post("/api/stream", std::string(1000, 'x'), "application/octet-stream")->body)["length"], 1000);
  EXPECT_EQ(client()->Get("/api/stream")->status, 405);

  // The whole chunked request in one write, so that the refusal cannot race
  // the client's sending.
  const std::string chunked = testing::raw_exchange(
      server->port(), "POST /api/echo HTTP/1.1\r\nHost: " + host() +
                          "\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n"
                          "Connection: close\r\n\r\n2\r\n{}\r\n0\r\n\r\n");
  // 411 means a length is required. The body is just the two bytes "{}", so it is the missing
  // length that is refused, not the size. rfind with position 0 tests whether the reply starts
  // with this text.
  EXPECT_EQ(chunked.rfind("HTTP/1.1 411", 0), 0u) << chunked;
  EXPECT_NE(chunked.find("Content-Length"), std::string::npos);
  EXPECT_EQ(client()->Get("/static/css/custom.css")->status, 200);
}

TEST_F(LocalServerTest, AmbiguousFramingIsRefusedBeforeTheBodyIsRead) {
  std::atomic<int> handled{0};
  // Added while the server is already running, so registering a route must take effect after
  // start() too.
  server->post("/api/count", 1024, [&](const Request&, Response& res) {
    ++handled;
    send_json(res, Json{{"ok", true}});
  });
  const std::string good_host = "Host: " + host() + "\r\n";
  // Repeated headers are refused when they could be read two ways. Two equal lengths leave one
  // reading and pass; 2 against 40 would leave it open where the body ends. A second Host is
  // refused whichever of the two comes first.
  const struct {
    const char* label;
    std::string headers;
    const char* status;
  } cases[] = {
      {"one Host", good_host + "Content-Length: 2\r\n", "200"},
      {"same length twice", good_host + "Content-Length: 2\r\nContent-Length: 2\r\n", "200"},
      {"second Host", good_host + "Host: evil.example\r\nContent-Length: 2\r\n", "400"},
      {"foreign Host first", "Host: evil.example\r\n" + good_host + "Content-Length: 2\r\n", "400"},
      {"two lengths", good_host + "Content-Length: 2\r\nContent-Length: 40\r\n", "400"},
      {"two lengths in one", good_host + "Content-Length: 2, 40\r\n", "400"},
      {"length not a number", good_host + "Content-Length: -2\r\n", "400"},
  };
  int expected_handled = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string reply = testing::raw_exchange(
        server->port(), "POST /api/count HTTP/1.1\r\n" + c.headers + "Connection: close\r\n\r\n{}");
    // "HTTP/1.1 " is 9 characters and the status 3, hence 12.
    EXPECT_EQ(reply.substr(0, 12), std::string("HTTP/1.1 ") + c.status) << reply;
    if (std::string(c.status) == "200") ++expected_handled;
    // Compared after each case, so a refused request that still reached the handler shows up at
    // once: the count goes 1, 2 and then stays at 2.
    EXPECT_EQ(handled, expected_handled);
  }
  // A refused request's connection is not reused: the rest of its body would
  // be read as the next request.
  testing::RawSocket socket(server->port());
  // The GET after the refused headers lies within the 60 bytes announced as the body. If the
  // server went on reading this connection, it would take the GET for a request and send a second
  // status line.
  ASSERT_TRUE(socket.send("POST /api/count HTTP/1.1\r\n" + good_host + "Host: x\r\nContent-Length: 60\r\n\r\n"
                          "GET /api/count HTTP/1.1\r\n" + good_host + "\r\n"));
  const std::string reply = socket.read_all(3000);
  EXPECT_EQ(reply.rfind("HTTP/1.1 400", 0), 0u);
  // Searching from position 5 skips the status line at the start, so a hit would be a second
  // reply.
  EXPECT_EQ(reply.find("HTTP/1.1", 5), std::string::npos) << reply;
}

TEST_F(LocalServerTest, StateChangingRequestsFromOtherSitesAreRefused) {
  const std::string own = "http://" + host();
  const std::string own_name = "http://localhost:" + std::to_string(server->port());
  // A request with neither header passes, but one foreign header is enough to refuse, even beside
  // a good one. The lookalike begins with the server's full address and port, so comparing
  // prefixes would not do; the origin must end where the server's own does.
  const struct {
    const char* label;
    httplib::Headers headers;
    int status;
  } cases[] = {
      {"neither header", {}, 200},
      {"own page", {{"Referer", own + "/"}}, 200},
      {"own page by name", {{"Referer", own_name + "/ref_guide"}, {"Sec-Fetch-Site", "same-origin"}}, 200},
      {"typed address", {{"Sec-Fetch-Site", "none"}}, 200},
      {"foreign referer", {{"Referer", "http://evil.example/page"}}, 403},
      {"own address inside a foreign one", {{"Referer", "http://evil.example/" + own}}, 403},
      {"other local port", {{"Referer", "http://127.0.0.1:1/"}}, 403},
      {"lookalike host", {{"Referer", own + ".evil.example/"}}, 403},
      {"cross-site fetch", {{"Sec-Fetch-Site", "cross-site"}}, 403},
      {"same-site fetch", {{"Sec-Fetch-Site", "same-site"}}, 403},
      {"own referer, cross-site fetch", {{"Referer", own + "/"}, {"Sec-Fetch-Site", "cross-site"}}, 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // text/plain is a type that a page of another site can post without a preflight request, so
    // the refusal has to come from the headers in the table.
    auto res = client()->Post("/api/echo", c.headers, "{\"k\":1}", "text/plain");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status) << res->body;
  }
  // A page of another site may still show our static files.
  EXPECT_EQ(client()->Get("/static/css/custom.css", {{"Referer", "http://evil.example/"}, {"Sec-Fetch-Site", "cross-site"}})
                ->status,
            200);
}

TEST_F(LocalServerTest, AHandlerSeesItsClientGoAway) {
  // gone_at_start begins as true so that the check at the end passes only if the handler really
  // ran and saw its client connected.
  std::atomic<bool> started{false}, gone_at_start{true}, noticed{false}, finished{false};
  server->get("/api/wait_for_client", [&](const Request&, Response& res) {
    gone_at_start = client_gone();
    started = true;
    // Bounds the wait: if the closing goes unnoticed, the handler ends after 10 s with noticed
    // false, and the test fails instead of hanging.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!client_gone() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    noticed = client_gone();
    // Set after noticed, because the test reads noticed as soon as it sees finished.
    finished = true;
    send_json(res, Json{{"done", true}});
  });
  testing::RawSocket socket(server->port());
  ASSERT_TRUE(socket.send("GET /api/wait_for_client HTTP/1.1\r\nHost: " + host() + "\r\n\r\n"));
  while (!started) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Time for several 10 ms polls, so a handler that wrongly thinks its client gone would have
  // finished by now.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(finished) << "the client was still connected";
  socket.close();
  while (!finished) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_FALSE(gone_at_start);
  EXPECT_TRUE(noticed);
  EXPECT_FALSE(client_gone()) << "not a request thread";
  // A kept-alive client that sends its next request early has not gone.
  auto c = client();
  EXPECT_EQ(c->Get("/static/css/custom.css")->status, 200);
}

// A server with short deadlines, so that cut-offs show within a test's time.
class ConnectionLimitsTest : public ::testing::Test {
 protected:
  // Called from the test body, not SetUp, because the limits differ per test. Calling it again
  // replaces the server, so stop the earlier one first. A max_connections of 0 sets no cap here:
  // the flood test expects 500 connections to stay open with it.
  void start(size_t max_connections = 0, std::chrono::milliseconds header_deadline = std::chrono::milliseconds(1000)) {
    ServerConfig config;
    config.port = 0;
    config.header_deadline = header_deadline;
    config.idle_timeout = std::chrono::milliseconds(1000);
    config.body_grace = std::chrono::milliseconds(1000);
    config.max_connections = max_connections;
    server = std::make_unique<LocalServer>(config);
    server->get("/api/ping", [](const Request&, Response& res) { send_json(res, Json{{"ok", true}}); });
    server->post("/api/ping", 1024, [](const Request& req, Response& res) {
      send_json(res, Json{{"length", req.body.size()}});
    });
    ASSERT_TRUE(server->start());
  }
  void TearDown() override { server->stop(); }

  // Has no "Connection: close", so the connection stays open after the reply, which the test of
  // idle connections relies on.
  std::string request() const {
    return "GET /api/ping HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server->port()) + "\r\n\r\n";
  }

  std::unique_ptr<LocalServer> server;
};

// Three connections run into a time limit side by side: one still sending headers, one that sends
// nothing, and one idle after a reply. The bytes of the first come 100 ms apart, well within the 1
// s idle timeout, so the header deadline must cover the headers as a whole and not the gaps
// between them.
TEST_F(ConnectionLimitsTest, SlowHeadersAndIdleConnectionsAreClosed) {
  start();
  // Headers sent a byte every 100 ms would take 4 s; the deadline is 1 s.
  testing::RawSocket trickle(server->port());
  std::atomic<bool> stop_sending{false};
  std::thread sender([&] {
    for (char byte : request()) {
      // A failed send means that the server has closed the connection, which ends the thread
      // early.
      if (stop_sending || !trickle.send(std::string(1, byte))) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  testing::RawSocket idle(server->port());
  testing::RawSocket kept(server->port());
  ASSERT_TRUE(kept.send(request()));
  EXPECT_NE(kept.read_all(300).find("\"ok\":true"), std::string::npos);

  EXPECT_TRUE(idle.closed_by_server(5000));
  EXPECT_TRUE(kept.closed_by_server(5000)) << "idle after its reply";
  EXPECT_TRUE(trickle.closed_by_server(5000));
  stop_sending = true;
  sender.join();

  // A body that trickles in is cut off too; one sent at once is read whole.
  testing::RawSocket slow_body(server->port());
  // The headers arrive complete, so the header deadline no longer applies and the cut-off must
  // come from the limit on the body.
  ASSERT_TRUE(slow_body.send("POST /api/ping HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server->port()) +
                             "\r\nContent-Length: 100\r\n\r\n"));
  std::thread body_sender([&] {
    // At most 40 of the 100 announced bytes are sent, over 4 s, so the body stays incomplete
    // however long the server waits.
    for (int i = 0; i < 40 && slow_body.send("x"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  });
  EXPECT_TRUE(slow_body.closed_by_server(5000));
  body_sender.join();
  const std::string whole = testing::raw_exchange(
      server->port(), "POST /api/ping HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server->port()) +
                          "\r\nConnection: close\r\nContent-Length: 100\r\n\r\n" + std::string(100, 'x'));
  EXPECT_NE(whole.find("\"length\":100"), std::string::npos) << whole;

  // A prompt client on a fresh connection is served as ever.
  testing::RawSocket prompt(server->port());
  ASSERT_TRUE(prompt.send(request()));
  EXPECT_EQ(prompt.read_all(2000).rfind("HTTP/1.1 200", 0), 0u);
}

TEST_F(ConnectionLimitsTest, ManySlowConnectionsLeaveTheApiAnswering) {
  for (size_t cap : {size_t{0}, size_t{40}}) {
    SCOPED_TRACE(cap);
    // The 30 s header deadline keeps the half-sent requests from expiring during the test; with
    // the default 1 s they would be gone before the ping, and nothing would be proved.
    start(cap, std::chrono::seconds(30));
    std::vector<std::unique_ptr<testing::RawSocket>> slow;
    for (int i = 0; i < 500; ++i) {
      slow.push_back(std::make_unique<testing::RawSocket>(server->port()));
      // Stops inside the name of the second header, so the server is left waiting for the rest.
      ASSERT_TRUE(slow.back()->send("GET /api/ping HTTP/1.1\r\nHo"));
    }
    // They are open before the page's request comes, as a flood would be.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    auto c = testing::local_client(server->port());
    c->set_connection_timeout(5);
    auto res = c->Get("/api/ping");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    if (cap) {
      // With a cap of 40, at most 41 may be open: one extra is allowed for. The ping must still
      // get through although 500 connections came before it.
      EXPECT_LE(server->open_connections(), cap + 1);
    } else {
      EXPECT_GE(server->open_connections(), 500u) << "none was cut off early";
    }
    // Needed before the next round's start() replaces the server. TearDown then stops the last one
    // a second time.
    server->stop();
  }
}

TEST(LocalServerBind, TakenPortIsReportedNotThrown) {
  ServerConfig config;
  config.port = 0;
  LocalServer first(config);
  ASSERT_TRUE(first.start());
  // Read after first has started, when port() holds the real number and no longer 0.
  config.port = first.port();
  LocalServer second(config);
  // Must exist before second.start(), whose error line it is to catch.
  testing::LogCapture log;
  EXPECT_FALSE(second.start());
  EXPECT_TRUE(log.contains("[ERROR]"));
  second.stop();  // nothing to stop, returns at once
}

// No request comes between start() and stop(), so the stop can arrive while the server is still
// getting going. Such a race shows in some runs and not in others, hence the 20 rounds.
TEST(LocalServerStart, AStopRightAfterTheStartEndsTheServer) {
  ServerConfig config;
  config.port = 0;
  for (int i = 0; i < 20; ++i) {
    LocalServer server(config);
    ASSERT_TRUE(server.start());
    server.stop();
    EXPECT_FALSE(server.is_running());
  }
}

}  // namespace
}  // namespace quillfen
