#include <algorithm>
#include <deque>
#include <exception>
#include <iterator>
#include <string>
#include <string_view>

#include "app/http_server.h"
#include "app/log.h"
#include "app/routes.h"
#include "services/excel_exporter/excel_exporter.h"

namespace quillfen {
namespace {

constexpr std::string_view WORKBOOK_FILE_NAME = "서술형_채점결과_통계분석합산.xlsx";
// For clients that cannot read the UTF-8 form below.
constexpr std::string_view WORKBOOK_ASCII_NAME = "grading_results_statistics.xlsx";
constexpr std::string_view WORKBOOK_MEDIA_TYPE = "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet";
constexpr std::string_view NO_DATA_MESSAGE = "내보낼 채점 데이터가 없습니다.";

// RFC 6266 with the RFC 5987 extended value: an ASCII fallback name for old
// clients, and the UTF-8 name percent-encoded for every current browser and
// the web view.
std::string attachment_disposition(std::string_view utf8_name, std::string_view ascii_name) {
  static constexpr std::string_view attr_chars =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789!#$&+-.^_`|~";
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string encoded;
  for (const char c : utf8_name) {
    if (attr_chars.find(c) != std::string_view::npos) {
      encoded += c;
    } else {
      const auto byte = static_cast<unsigned char>(c);
      encoded += '%';
      encoded += hex[byte >> 4];
      encoded += hex[byte & 0xF];
    }
  }
  return "attachment; filename=\"" + std::string(ascii_name) + "\"; filename*=UTF-8''" + encoded;
}

// The request body in blocks that the parser releases as it passes them, so
// a large export never holds its body and its parsed rows whole at once.
class BodyBlocks {
 public:
  static constexpr size_t BLOCK_SIZE = 1 << 20;

  void append(const char* data, size_t length) {
    while (length > 0) {
      if (blocks_.empty() || blocks_.back().size() == BLOCK_SIZE) {
        blocks_.emplace_back();
        blocks_.back().reserve(BLOCK_SIZE);
      }
      const size_t taken = std::min(length, BLOCK_SIZE - blocks_.back().size());
      blocks_.back().append(data, taken);
      data += taken;
      length -= taken;
    }
  }

  // Reads the blocks front to back, dropping each one left behind. Compares
  // equal to the default (end) iterator once every block is read.
  class Reader {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    Reader() = default;
    explicit Reader(std::deque<std::string>* blocks) : blocks_(blocks) {}
    reference operator*() const { return blocks_->front()[offset_]; }
    Reader& operator++() {
      if (++offset_ == blocks_->front().size()) {
        blocks_->pop_front();
        offset_ = 0;
      }
      return *this;
    }
    bool operator==(const Reader& other) const { return done() == other.done(); }
    bool operator!=(const Reader& other) const { return !(*this == other); }

   private:
    bool done() const { return !blocks_ || blocks_->empty(); }
    std::deque<std::string>* blocks_ = nullptr;
    size_t offset_ = 0;
  };

  // Parses and releases the body; an unreadable one throws BadRequest.
  Json parse() {
    try {
      // Each row's members are trimmed to their number as it ends: the
      // doubling growth of a row otherwise leaves a third of it unused.
      const Json::parser_callback_t trim = [](int, Json::parse_event_t event, Json& parsed) {
        if (event == Json::parse_event_t::object_end) parsed.get_ref<Json::object_t&>().shrink_to_fit();
        return true;
      };
      return Json::parse(Reader(&blocks_), Reader(), trim);
    } catch (const Json::parse_error& error) {
      throw unreadable_json(error);
    }
  }

 private:
  std::deque<std::string> blocks_;  // none empty
};

void export_excel(const httplib::ContentReader& content_reader, httplib::Response& res) {
  try {
    BodyBlocks body;
    if (!content_reader([&body](const char* data, size_t length) {
          body.append(data, length);
          return true;
        })) {
      throw std::runtime_error("요청 본문을 읽을 수 없습니다");
    }
    Json data = body.parse();
    if (is_falsy(data)) {
      send_json(res, Json{{"error", NO_DATA_MESSAGE}}, 400);
      return;
    }
    std::string workbook = excel::generate_styled_excel(std::move(data));
    res.status = 200;
    res.body = std::move(workbook);
    res.set_header("Content-Type", std::string(WORKBOOK_MEDIA_TYPE));
    res.set_header("Content-Disposition", attachment_disposition(WORKBOOK_FILE_NAME, WORKBOOK_ASCII_NAME));
  } catch (const std::exception& failure) {
    log_error(std::string("Excel 생성 실패: ") + failure.what());
    res.headers.clear();
    res.body.clear();
    send_json(res, Json{{"error", failure.what()}}, 500);
  }
}

}  // namespace

void register_export_routes(LocalServer& server) {
  server.post_streaming("/api/export_excel", [](const httplib::Request&, httplib::Response& res,
                                                const httplib::ContentReader& content_reader) {
    export_excel(content_reader, res);
  });
}

}  // namespace quillfen
