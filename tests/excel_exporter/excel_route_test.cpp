// "/api/export_excel" over real HTTP on a loopback server.
#include <gtest/gtest.h>

#include <algorithm>

#include <string>
#include <thread>
#include <vector>

#include "app/http_server.h"
#include "app/routes.h"
#include "excel_exporter/workbook_reader.h"
#include "support/test_support.h"

namespace quillfen {
namespace {

using testing::local_client;
using testing::raw_exchange;
using testing::LogCapture;
using testing::read_workbook;
using testing::sheet_titles;
using testing::TempDir;

constexpr const char* WORKBOOK_TYPE = "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet";

// Each test gets a server of its own with only the export routes on it, started in SetUp and
// stopped in TearDown. The server is configured with paths inside dir_, so dir_ is declared first:
// members are destroyed in reverse order, and the folder outlives the server.
class ExportRoute : public ::testing::Test {
 protected:
  void SetUp() override {
    ServerConfig config;
    // Port 0 asks the system for a free port, so test runs side by side do not collide. The number
    // is known only once the server has started, which is why the tests ask server_->port() for
    // it.
    config.port = 0;
    config.static_dir = dir_.path();
    config.template_dir = dir_.path().string();
    server_ = std::make_unique<LocalServer>(config);
    // Routes go in before start(), so no request can arrive ahead of its handler.
    register_export_routes(*server_);
    ASSERT_TRUE(server_->start());
  }
  void TearDown() override { server_->stop(); }

  // The result is empty when the exchange itself failed, for instance on a refused connection.
  // Callers therefore assert it before they read a status or body through it.
  httplib::Result post(const std::string& body, const std::string& type = "application/json") {
    return local_client(server_->port())->Post("/api/export_excel", body, type.c_str());
  }

  TempDir dir_;
  std::unique_ptr<LocalServer> server_;
};

// Turns each %XX into one byte and copies the rest. In "%41b" the escape at index 0 gives 'A', i
// moves to 2 and the loop's own step to 3, where 'b' is copied. An escape cut short at the end of
// the text is copied as it stands. Hangul comes back whole because its UTF-8 bytes are decoded one
// by one and joined in order.
std::string percent_decode(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// The reply's header block exactly as it crossed the wire; httplib's client
// would percent-decode header values before we could look at them.
std::string raw_reply_headers(int port, const std::string& body) {
  // Content-Length must count bytes, not characters; body.size() does so even for Hangul, which
  // takes three bytes a syllable. "Connection: close" asks the server to end the connection after
  // this one reply.
  const std::string reply = raw_exchange(
      port, "POST /api/export_excel HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                "\r\nConnection: close\r\n\r\n" + body);
  // Without a blank line in the reply, find gives npos and the whole reply is returned, so the
  // caller's status check can print what did arrive.
  return reply.substr(0, reply.find("\r\n\r\n"));
}

// Two classes with totals: the smallest payload here that gives a statistics sheet and more than
// one class sheet.
const char* const ROWS = R"J([
  {"번호": 1, "이름": "김하늘", "소속": "1반", "1번 점수": 5, "총점": 5},
  {"번호": 2, "이름": "이바다", "소속": "2반", "1번 점수": 3, "총점": 3}])J";

TEST_F(ExportRoute, PostedRowsComeBackAsTheWorkbookAttachment) {
  const auto res = post(ROWS);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), WORKBOOK_TYPE);

  EXPECT_EQ(sheet_titles(read_workbook(res->body, false)), (std::vector<std::string>{"통계분석", "1반", "2반"}));
}

TEST_F(ExportRoute, FileNameTravelsAsAnAsciiFallbackAndAPercentEncodedUtf8Name) {
  const std::string headers = raw_reply_headers(server_->port(), ROWS);
  ASSERT_EQ(headers.rfind("HTTP/1.1 200", 0), 0u) << headers;
  const std::string marker = "Content-Disposition: ";
  const size_t start = headers.find(marker);
  ASSERT_NE(start, std::string::npos) << headers;
  const size_t line_end = headers.find("\r\n", start);
  // The helper cuts the block before its closing blank line, so this header may be the last one
  // and have no line end after it. In that case npos takes everything that is left.
  const std::string disposition = headers.substr(start + marker.size(), line_end == std::string::npos ? std::string::npos : line_end - start - marker.size());
  // Every byte on the wire is printable ASCII, as RFC 6266 wants.
  EXPECT_TRUE(std::all_of(disposition.begin(), disposition.end(), [](char c) { return c >= 0x20 && c < 0x7F; })) << disposition;

  const std::string plain = "attachment; filename=\"";
  ASSERT_EQ(disposition.rfind(plain, 0), 0u) << disposition;
  const size_t fallback_end = disposition.find('"', plain.size());
  const std::string fallback = disposition.substr(plain.size(), fallback_end - plain.size());
  EXPECT_EQ(fallback.substr(fallback.size() - 5), ".xlsx");
  const std::string extended = "; filename*=UTF-8''";
  // The extended name must begin right after the closing quote of the fallback, with nothing in
  // between.
  ASSERT_EQ(disposition.substr(fallback_end + 1, extended.size()), extended) << disposition;
  const std::string encoded = disposition.substr(fallback_end + 1 + extended.size());
  // RFC 5987 attr-chars and percent escapes only.
  EXPECT_EQ(encoded.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789!#$&+-.^_`|~%"), std::string::npos);
  EXPECT_EQ(percent_decode(encoded), "서술형_채점결과_통계분석합산.xlsx");
}
TEST_F(ExportRoute, BodyThatReadsAsEmptyIsAnswered400) {
  // All of these are valid JSON holding an empty or zero value, and get 400. A body of no bytes at
  // all is not JSON and belongs to the 500 cases of the next test.
  for (const std::string body : {"null", "false", "0", "0.0", "\"\"", "[]", "{}", " [ ] "}) {
    const auto res = post(body);
    ASSERT_TRUE(res) << body;
    EXPECT_EQ(res->status, 400) << body;
    EXPECT_EQ(Json::parse(res->body), Json({{"error", "내보낼 채점 데이터가 없습니다."}})) << body;
  }
}

TEST_F(ExportRoute, FailuresAreAnswered500WithTheirTextAndLogged) {
  struct Case {
    std::string body;
    std::string error_part;
  };
  // Four kinds of failure: class values of mixed kinds (a missing class next to a text counts as
  // mixed), a class that is a list, a payload that is not an array of objects, and text that does
  // not parse as JSON.
  const std::vector<Case> cases = {
      {R"J([{"소속": "1반", "총점": 1}, {"총점": 2}])J", "소속 값의 종류가 섞여"},
      {R"J([{"소속": "1반"}, {"소속": 2}])J", "소속 값의 종류가 섞여"},
      {R"J([{"소속": [1]}])J", "목록이나 객체"},
      {R"J({"소속": "1반"})J", "객체의 배열"},
      {"[1, 2]", "객체의 배열"},
      {"\"text\"", "객체의 배열"},
      {"[{\"a\": 1", "JSON"},
      {"", "JSON"},
  };
  for (const Case& c : cases) {
    // A fresh capture for each case, so a line logged for an earlier body cannot satisfy the check
    // for this one.
    LogCapture log;
    const auto res = post(c.body);
    ASSERT_TRUE(res) << c.body;
    EXPECT_EQ(res->status, 500) << c.body;
    const Json reply = Json::parse(res->body);
    const std::string error = reply.value("error", "");
    EXPECT_NE(error.find(c.error_part), std::string::npos) << c.body << ": " << error;
    const auto lines = log.lines();
    // Only the end of the line is compared, which leaves room for a prefix before the level. The
    // text is taken from the reply, so log and client must carry the same message.
    const std::string expected_end = "[ERROR] Excel 생성 실패: " + error;
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
      return line.size() >= expected_end.size() && line.compare(line.size() - expected_end.size(), expected_end.size(), expected_end) == 0;
    })) << c.body;
    EXPECT_FALSE(res->has_header("Content-Disposition")) << c.body;
  }
}

// A body of several megabytes is read and released in blocks; Hangul split
// across a block boundary and the last row must arrive whole.
TEST_F(ExportRoute, ALargeBodyArrivesWhole) {
  Json rows = Json::array();
  const std::string reason = "빛에너지를 이용하여 포도당을 만든다";
  for (int i = 1; i <= 4000; ++i) {
    // Odd numbers go to "2반" and even ones to "1반". The 600 filler characters alone make 4000 *
    // 600 = 2,400,000 bytes, above the 2,097,152 asserted below.
    rows.push_back({{"번호", i}, {"이름", "학생" + std::to_string(i)}, {"소속", std::to_string(i % 2 + 1) + "반"},
                    {"1번 점수", i % 6}, {"1번 사유", reason + std::string(i % 7, '!')},
                    {"1번 판독내용", std::string(600, 'x')}, {"총점", i % 6}});
  }
  const std::string body = rows.dump();
  ASSERT_GT(body.size(), 2u << 20);
  const auto res = post(body);
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body.substr(0, 200);
  const Json workbook = read_workbook(res->body, false);
  ASSERT_EQ(sheet_titles(workbook), (std::vector<std::string>{"통계분석", "1반", "2반"}));
  const Json second = testing::sheet_values(workbook["sheets"][2]);
  ASSERT_EQ(second.size(), 2001u);  // header and the odd numbers
  // Row 0 is the header, so row 2000 is the last odd number, 3999. Column 3 is the reason, as the
  // class column is left out of class sheets; 3999 % 7 = 2 gives it two exclamation marks.
  EXPECT_EQ(second[2000][0], 3999);
  EXPECT_EQ(second[2000][3], reason + std::string(3999 % 7, '!'));
  EXPECT_EQ(testing::sheet_values(workbook["sheets"][0])[1][1], 2000);
}

TEST_F(ExportRoute, BodyIsReadAsJsonWhateverItsDeclaredType) {
  const auto res = post(ROWS, "text/plain");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
}

TEST_F(ExportRoute, OnlyPostIsRouted) {
  // The path exists but not for GET, hence 405 and not 404.
  const auto res = local_client(server_->port())->Get("/api/export_excel");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 405);
}

TEST_F(ExportRoute, ConcurrentExportsEachGetTheirOwnWholeWorkbook) {
  constexpr int CLIENTS = 8;
  // Both vectors have their full size before a thread starts, and each thread writes only at its
  // own index, so no lock is needed. They are read after the joins. A failed exchange leaves
  // status 0, which the assertion then reports.
  std::vector<std::string> bodies(CLIENTS);
  std::vector<int> statuses(CLIENTS, 0);
  std::vector<std::thread> clients;
  for (int i = 0; i < CLIENTS; ++i) {
    // The index is captured by value because the loop goes on changing i while the thread runs.
    clients.emplace_back([&, i] {
      Json rows = Json::array();
      for (int r = 0; r < 50; ++r) rows.push_back({{"소속", std::to_string(i) + "반"}, {"이름", "학생" + std::to_string(r)}, {"총점", r}});
      const auto res = local_client(server_->port())->Post("/api/export_excel", rows.dump(), "application/json");
      if (res) {
        statuses[i] = res->status;
        bodies[i] = res->body;
      }
    });
  }
  for (auto& client : clients) client.join();
  for (int i = 0; i < CLIENTS; ++i) {
    ASSERT_EQ(statuses[i], 200) << i;
    // The class name holds the client's index, so a workbook delivered to the wrong client shows
    // in its titles.
    EXPECT_EQ(sheet_titles(read_workbook(bodies[i], false)), (std::vector<std::string>{"통계분석", std::to_string(i) + "반"}));
  }
}

}  // namespace
}  // namespace quillfen
