#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include "app/http_server.h"
#include "common/log.h"
#include "app/routes.h"
#include "services/excel_exporter/excel_exporter.h"
#include "common/text.h"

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
  return "attachment; filename=\"" + std::string(ascii_name) + "\"; filename*=UTF-8''" +
         percent_encode(utf8_name, attr_chars);
}

// The body is read here rather than by the server, as JSON on a thread of
// its own while it arrives: a large export never holds its whole body, holds
// of the rows only what a sheet shows, and reads while it receives. The same
// thread then builds the workbook, so the writer's copies of the texts reuse
// the memory of the rows it read (freed memory stays with the allocating
// thread's heap, and a second thread would take fresh memory for them).
// Empty when the body reads as empty.
std::optional<std::string> read_and_build(const ContentReader& content_reader) {
  TextStream body;
  std::optional<std::string> workbook;
  std::exception_ptr failure;
  std::thread worker([&] {
    try {
      Json data = read_json(body, excel::transcripts_left_out());
      if (!is_falsy(data)) workbook = excel::generate_styled_excel(std::move(data));
    } catch (...) {
      failure = std::current_exception();
    }
  });
  // False from append once the reader has stopped: a body already found
  // unreadable is not received to its end.
  bool refused = false;
  const bool received = content_reader([&](const char* data, size_t length) {
    refused = !body.append(data, length);
    return !refused;
  });
  body.close();
  worker.join();
  // A body cut short reads as broken JSON too; the cut is the cause then.
  if (!received && !refused) throw std::runtime_error("요청 본문을 읽을 수 없습니다");
  if (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const JsonReadError& error) {
      throw unreadable_json(error);
    }
  }
  return workbook;
}

void export_excel(const ContentReader& content_reader, Response& res) {
  try {
    std::optional<std::string> workbook = read_and_build(content_reader);
    if (!workbook) {
      send_json(res, Json{{"error", NO_DATA_MESSAGE}}, 400);
      return;
    }
    res.status = 200;
    res.body = std::move(*workbook);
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
  server.post_streaming("/api/export_excel", limits::EXPORT_BODY, [](const Request&, Response& res,
                                                const ContentReader& content_reader) {
    export_excel(content_reader, res);
  });
}

}  // namespace quillfen
