// What one request may cost the server: decided at the headers, bounded
// whatever the body, and never at another client's expense. Real servers
// on loopback, real sockets, real files.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "app/app.h"
#include "app/http_server.h"
#include "app/multipart.h"
#include "app/paths.h"
#include "support/test_support.h"

namespace quillfen {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::RawSocket;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// The first 12 characters hold the version and the code, as in "HTTP/1.1 413" (8 + 1 + 3). An
// empty reply gives an empty string, so a missing answer shows as a failed comparison.
std::string status_of(const std::string& reply) { return reply.substr(0, 12); }

// The body starts 4 bytes past the first blank line, after its two line breaks. A reply whose
// headers never ended counts as having no body.
std::string body_of(const std::string& reply) {
  const size_t at = reply.find("\r\n\r\n");
  return at == std::string::npos ? std::string() : reply.substr(at + 4);
}

// The line break in front of the key ties the match to the start of a header line, so asking for
// "Range" cannot find "Content-Range". Names are matched with their exact case, and an absent
// header gives the same empty string as an empty one.
std::string header_of(const std::string& reply, const std::string& name) {
  const std::string key = "\r\n" + name + ": ";
  const size_t at = reply.find(key);
  if (at == std::string::npos) return {};
  const size_t start = at + key.size();
  return reply.substr(start, reply.find("\r\n", start) - start);
}

// The whole program's routes on a real folder.
class ApplicationRoutes : public ::testing::Test {
 protected:
  // Port 0 lets the system pick a free port, so port() means something only after start_server().
  // Data paths lie in the temporary folder, while the templates are read from the source tree.
  void SetUp() override {
    AppOptions options;
    options.paths = packaged_paths(dir.path());
    options.paths.template_dir = (testing::source_dir() / "templates").string();
    options.port = 0;
    app = std::make_unique<Application>(options);
    app->start_server();
    ASSERT_GT(port(), 0);
  }
  int port() { return app->server().port(); }
  // Each line in `headers` must bring its own line break, because the one added here is the blank
  // line that ends the head.
  std::string head(const std::string& line, const std::string& headers) {
    return line + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port()) + "\r\n" + headers + "\r\n";
  }

  // Declared before `app` so that it is destroyed after it: the folder outlives the server working
  // in it.
  TempDir dir;
  std::unique_ptr<Application> app;
};

// Every declared length is above its route's limit, for example 5368709120 bytes are 5120 MiB
// against 4096. The length alone must decide, since no body byte is ever sent.
TEST_F(ApplicationRoutes, EachRouteRefusesAnOversizedBodyAtTheHeaders) {
  const struct {
    const char* route;
    const char* length;
    const char* limit;
  } cases[] = {
      {"/api/upload_pdf", "5368709120", "4096 MiB"},        // 5 GiB
      {"/api/autosave", "1073741824", "128 MiB"},           // 1 GiB
      {"/api/grade_cropped", "536870912", "16 MiB"},        // 0.5 GiB "answer image"
      {"/api/export_excel", "3221225472", "256 MiB"},
      {"/api/set_model_and_keys", "3221225472", "1 MiB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.route);
    // Only the headers are sent: the answer must not wait for a body.
    RawSocket socket(port());
    ASSERT_TRUE(socket.send(head(std::string("POST ") + c.route,
                                 std::string("Content-Type: application/octet-stream\r\nContent-Length: ") + c.length +
                                     "\r\n")));
    const std::string reply = socket.read_all(5000);
    EXPECT_EQ(status_of(reply), "HTTP/1.1 413") << reply;
    EXPECT_EQ(Json::parse(body_of(reply))["error"], std::string("요청 본문이 너무 큽니다 (최대 ") + c.limit + ").");
    EXPECT_EQ(header_of(reply, "Connection"), "close");
  }
  // A refusal leaves nothing behind: no autosave file, and no memory still counted for a body that
  // never came.
  EXPECT_FALSE(fs::exists(dir / "temp_autosave.json"));
  EXPECT_EQ(app->server().reserved_body_bytes(), 0u);
}

TEST_F(ApplicationRoutes, DocumentsThatWouldGrowFarBeyondTheirBodyAreNotStored) {
  auto client = testing::local_client(port());
  // 255 arrays around many zeros: small in the body, hundreds of times larger indented.
  const auto nested = [](int zeros) {
    // In the body each further zero costs two bytes, so 50,000 zeros and 510 brackets come to
    // about 100 KB. Indented, each zero takes its own line behind 255 levels, which is over 12 MB
    // even at one space per level.
    std::string text = std::string(255, '[') + "0";
    for (int i = 1; i < zeros; ++i) text += ",0";
    return text + std::string(255, ']');
  };
  const std::string deep = nested(50'000);
  auto autosave = client->Post("/api/autosave", deep, "application/json");
  ASSERT_TRUE(autosave);
  EXPECT_EQ(autosave->status, 400);
  EXPECT_NE(Json::parse(autosave->body)["error"].get<std::string>().find("저장할 문서가 너무 큽니다"), std::string::npos);
  EXPECT_FALSE(fs::exists(dir / "temp_autosave.json"));

  // Kept to compare the whole file afterwards: a refused settings change must leave the old
  // configuration byte for byte, not a half-written one.
  const std::string config_before = read_file(dir / "config.json");
  auto settings = client->Post("/api/set_model_and_keys", "{\"custom_models\": " + deep + "}", "application/json");
  ASSERT_TRUE(settings);
  EXPECT_EQ(settings->status, 500);
  EXPECT_EQ(Json::parse(settings->body)["status"], "error");
  EXPECT_EQ(read_file(dir / "config.json"), config_before);

  // A real working state: many small numbers a few levels down is stored.
  Json students = Json::array();
  // Guards against a bound that is too strict. The 2000 students nest several levels deep but hold
  // little per level, and the stored file is compared as a parsed value, so its layout is free to
  // differ.
  for (int s = 0; s < 2000; ++s) {
    students.push_back({{"id", s}, {"scores", Json::array({1, 2, 3, 4, 5, 6, 7, 8, 9, 0})},
                        {"regions", {{"q1", {{"box", {1, 2, 3, 4}}}}}}});
  }
  const Json state = {{"session", {{"students", students}}}};
  auto real = client->Post("/api/autosave", dump_compact(state), "application/json");
  ASSERT_TRUE(real);
  EXPECT_EQ(real->status, 200) << real->body;
  EXPECT_EQ(read_json(read_file(dir / "temp_autosave.json")), state);
}

TEST_F(ApplicationRoutes, OnlyOneRangeOfAFileIsServed) {
  const std::string page(16 * 1024, 'p');
  write_file(dir / "static/uploads/student_0a1b2c3d_0.png", page);
  std::string many = "bytes=0-";
  // With the one already there this asks for 1000 ranges, each the whole file. Answered part by
  // part it would be about 16 MB for a 16 KB page, so the expected reply is the plain file once.
  for (int i = 0; i < 999; ++i) many += ",0-";
  const struct {
    const char* label;
    std::string range;
    const char* status;
    size_t length;
    const char* content_range;
  } cases[] = {
      {"a thousand parts", many, "HTTP/1.1 200", page.size(), ""},
      {"two parts", "bytes=0-1,5-9", "HTTP/1.1 200", page.size(), ""},
      {"one range", "bytes=10-19", "HTTP/1.1 206", 10, "bytes 10-19/16384"},
      {"open end", "bytes=16380-", "HTTP/1.1 206", 4, "bytes 16380-16383/16384"},
      {"last bytes", "bytes=-5", "HTTP/1.1 206", 5, "bytes 16379-16383/16384"},
      {"past the end", "bytes=20000-20010", "HTTP/1.1 416", 0, "bytes */16384"},
      {"reversed", "bytes=9-1", "HTTP/1.1 200", page.size(), ""},
      {"another unit", "lines=1-2", "HTTP/1.1 200", page.size(), ""},
  };
  // The expected numbers follow from the 16384 bytes of the page: "16380-" leaves 4 bytes, and
  // "-5" starts at 16384 - 5 = 16379. An empty content_range means the header must be absent, and
  // a length of 0 leaves the body of the 416 unchecked.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string reply = testing::raw_exchange(
        port(), head("GET /static/uploads/student_0a1b2c3d_0.png", "Range: " + c.range + "\r\nConnection: close\r\n"));
    EXPECT_EQ(status_of(reply), c.status);
    EXPECT_EQ(header_of(reply, "Content-Range"), c.content_range);
    if (c.length) {
      EXPECT_EQ(body_of(reply).size(), c.length);
    }
  }
}

TEST_F(ApplicationRoutes, APageReplacedWithinTheSameSecondIsNotAnsweredUnchangedByDateAlone) {
  const fs::path file = dir / "static/uploads/student_0a1b2c3d_1.png";
  write_file(file, "first page");
  // Cut to a whole second so that the offsets of 100 ms and 700 ms used below fall within the same
  // one. HTTP dates carry no fractions, so both versions of the page share one Last-Modified
  // value.
  const auto second = std::chrono::time_point_cast<std::chrono::seconds>(fs::last_write_time(file));
  fs::last_write_time(file, second + 100ms);
  auto client = testing::local_client(port());
  const auto first = client->Get("/static/uploads/student_0a1b2c3d_1.png");
  ASSERT_EQ(first->status, 200);
  const std::string modified = first->get_header_value("Last-Modified");

  write_file(file, "replaced page");  // the same second, later within it
  // The time is set after the write, because writing stamps the file with the current time.
  fs::last_write_time(file, second + 700ms);
  const auto again = client->Get("/static/uploads/student_0a1b2c3d_1.png", {{"If-Modified-Since", modified}});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200);
  EXPECT_EQ(again->body, "replaced page");
  // With the tag the answer is exact, and a date wholly after the file still saves the transfer.
  const auto tagged = client->Get("/static/uploads/student_0a1b2c3d_1.png", {{"If-None-Match", again->get_header_value("ETag")}});
  // The tag was taken from the second reply, so it names the replaced page and not the first one.
  EXPECT_EQ(tagged->status, 304);
  const auto later = client->Get("/static/uploads/student_0a1b2c3d_1.png", {{"If-Modified-Since", "Fri, 01 Jan 2100 00:00:00 GMT"}});
  EXPECT_EQ(later->status, 304);
}

// A server of our own routes with a small memory budget.
class BudgetedServer : public ::testing::Test {
 protected:
  // The sizes are chosen to work together: one 5 MiB upload fits the 8 MiB budget and two do not,
  // while the upload route's own limit of 64 MiB is far above both. A refused upload therefore
  // shows the shared budget at work, not the route's limit.
  void SetUp() override {
    ServerConfig config;
    config.port = 0;
    config.memory_budget = 8 * limits::MiB;
    config.front_end_reserve = 2 * limits::MiB;
    config.small_body = 1 * limits::MiB;
    config.max_connections = 40;
    config.body_grace = 30s;
    server = std::make_unique<LocalServer>(config);
    // Counts the bytes as they arrive and keeps none of them. When the reader reports failure the
    // body did not arrive whole, so the handler returns without sending a length.
    server->post_streaming("/api/upload", 64 * limits::MiB, [](const Request&, Response& res, const ContentReader& read) {
      size_t length = 0;
      if (!read([&](const char*, size_t n) {
            length += n;
            return true;
          })) {
        return;
      }
      send_json(res, Json{{"length", length}});
    });
    server->post("/api/save", limits::AUTOSAVE_BODY, [](const Request& req, Response& res) {
      send_json(res, Json{{"length", req.body.size()}});
    });
    // Two seconds of work keep this handler busy while the trickling connections build up around
    // it.
    server->post("/api/grade", limits::AUTOSAVE_BODY, [](const Request&, Response& res) {
      std::this_thread::sleep_for(2s);
      send_json(res, Json{{"graded", true}});
    });
    ASSERT_TRUE(server->start());
  }
  // Only declares `length`; the caller decides how much body follows. That lets a test hold a
  // connection open with a body that is promised but not delivered.
  std::string post_head(const std::string& route, size_t length) const {
    return "POST " + route + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server->port()) +
           "\r\nConnection: close\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
           std::to_string(length) + "\r\n\r\n";
  }
  std::unique_ptr<LocalServer> server;
};

TEST_F(BudgetedServer, ConcurrentUploadsShareOneBudgetAndLeaveRoomForThePage) {
  const size_t upload = 5 * limits::MiB;
  RawSocket first(server->port());
  ASSERT_TRUE(first.send(post_head("/api/upload", upload) + "x"));
  // Gives the server time to read the head. The next check then shows that the full declared 5 MiB
  // is reserved although a single body byte has arrived.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(server->reserved_body_bytes(), upload);

  // A second upload would pass the budget: refused at its headers.
  RawSocket second(server->port());
  // The first upload holds 5 MiB, so this one would bring the total to 10 MiB against a budget of
  // 8.
  ASSERT_TRUE(second.send(post_head("/api/upload", upload)));
  const std::string refused = second.read_all(3000);
  EXPECT_EQ(status_of(refused), "HTTP/1.1 503") << refused;
  EXPECT_TRUE(Json::parse(body_of(refused)).contains("error"));

  // The page's own small requests go on: the reserve is theirs.
  auto client = testing::local_client(server->port());
  auto save = client->Post("/api/save", std::string(900 * 1024, 's'), "application/json");
  ASSERT_TRUE(save);
  EXPECT_EQ(save->status, 200);

  // Once the first upload is read, its share comes back.
  ASSERT_TRUE(first.send(std::string(upload - 1, 'x')));
  // One byte went out with the head and 5242879 followed, which makes the 5 * 1048576 = 5242880
  // that the handler reports.
  EXPECT_NE(first.read_all(5000).find("\"length\":5242880"), std::string::npos);
  auto retried = client->Post("/api/upload", std::string(upload, 'y'), "application/octet-stream");
  ASSERT_TRUE(retried);
  EXPECT_EQ(retried->status, 200);
  EXPECT_EQ(server->reserved_body_bytes(), 0u);
}

TEST_F(BudgetedServer, TricklingBodiesNeverLockOutTheAutosaveOrAGradingInFlight) {
  // Stays 0 until the request ends and becomes -1 if it brings no response, so a cut connection
  // differs from an error status.
  std::atomic<int> graded_status{0};
  std::thread grading([&] {
    auto res = testing::local_client(server->port())->Post("/api/grade", "{}", "application/json");
    graded_status = res ? res->status : -1;
  });
  std::this_thread::sleep_for(100ms);

  // Far more trickling uploads than the server holds connections, each
  // sending a body byte every 300 ms, reconnecting when cut.
  std::atomic<bool> stop{false};
  std::vector<std::thread> flood;
  for (int t = 0; t < 4; ++t) {
    flood.emplace_back([&] {
      std::vector<std::unique_ptr<RawSocket>> sockets;
      // Four threads with 15 sockets each make 60 connections against a maximum of 40.
      for (int i = 0; i < 15; ++i) sockets.push_back(std::make_unique<RawSocket>(server->port()));
      // Each head promises 1000 bytes. At one byte every 300 ms a body would take about 300
      // seconds, so none completes during the test.
      for (auto& s : sockets) s->send(post_head("/api/save", 1000));
      while (!stop) {
        for (auto& s : sockets) {
          if (!s->send("x")) {
            s = std::make_unique<RawSocket>(server->port());
            s->send(post_head("/api/save", 1000));
          }
        }
        std::this_thread::sleep_for(300ms);
      }
    });
  }
  std::this_thread::sleep_for(1500ms);  // every trickler is an old, slow body reader now
  int saved = 0;
  for (int i = 0; i < 10; ++i) {
    auto client = testing::local_client(server->port());
    client->set_connection_timeout(5);
    // A new client each round means a new connection, so every save must be let in while the flood
    // is at its height. A failed request gives no result and is simply not counted.
    if (auto res = client->Post("/api/save", std::string(10'000, 'a'), "application/json"); res && res->status == 200) ++saved;
  }
  // Must come before the joins, as the flood threads leave their loop only when they see it.
  stop = true;
  for (auto& t : flood) t.join();
  grading.join();
  EXPECT_EQ(saved, 10);
  EXPECT_EQ(graded_status, 200) << "a handler at work is never cut";
  EXPECT_LE(server->open_connections(), 41u);
}

// The multipart reader, fed the same form cut at every byte.
TEST(MultipartParser, ReadsTheSameFormHoweverTheBodyIsCut) {
  // The content is built to mislead: "\r\n--x" starts like a delimiter and must be given back as
  // data, and its last line break stands just before the delimiter's own, of which only the latter
  // may be removed.
  const std::string boundary = "----b0undary";
  // The file's content holds the boundary without its line break, and a line break alone.
  const std::string content = "%PDF ------b0undary \r\n--x\r\n";
  const std::string form = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"upload_id\"\r\n\r\nexam-1\r\n--" +
                           boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a \\\"b\\\".pdf\"\r\n"
                           "Content-Type: application/pdf\r\n\r\n" + content + "\r\n--" + boundary + "--\r\n";
  // Runs from 0 to the full size inclusive, so an empty first piece and an empty last piece are
  // tried too.
  for (size_t cut = 0; cut <= form.size(); ++cut) {
    SCOPED_TRACE(cut);
    MultipartParser parser(boundary);
    std::vector<FormPart> parts;
    const auto on_part = [&](const FormPart& part) {
      parts.push_back(part);
      return true;
    };
    // Appends to the newest part, which relies on the parser announcing a part before it passes on
    // any of its data.
    const auto on_data = [&](const char* data, size_t n) {
      parts.back().content.append(data, n);
      return true;
    };
    ASSERT_TRUE(parser.feed(std::string_view(form).substr(0, cut), on_part, on_data));
    ASSERT_TRUE(parser.feed(std::string_view(form).substr(cut), on_part, on_data));
    ASSERT_TRUE(parser.finished());
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[0].name, "upload_id");
    EXPECT_EQ(parts[0].content, "exam-1");
    EXPECT_EQ(parts[1].filename, "a \"b\".pdf");
    EXPECT_EQ(parts[1].content_type, "application/pdf");
    EXPECT_EQ(parts[1].content, content);
  }
}

TEST(MultipartParser, BrokenFormsAreRefused) {
  const struct {
    const char* label;
    std::string body;
    bool finished;
  } cases[] = {
      {"no closing delimiter", "--b\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nvalue", false},
      {"header without colon", "--b\r\nnonsense\r\n\r\nx\r\n--b--", false},
      {"not form-data", "--b\r\nContent-Disposition: attachment; name=\"a\"\r\n\r\nx\r\n--b--", false},
      {"endless part headers", "--b\r\nX: " + std::string(20'000, 'h'), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    MultipartParser parser("b");
    // Both callbacks accept everything, so a refusal can come only from the parser.
    const bool fed = parser.feed(c.body, [](const FormPart&) { return true; }, [](const char*, size_t) { return true; });
    // A form may be refused while it is fed or by never finishing; a body that merely stops looks
    // like one still under way until then. Either outcome passes.
    EXPECT_FALSE(fed && parser.finished());
  }
}

}  // namespace
}  // namespace quillfen
