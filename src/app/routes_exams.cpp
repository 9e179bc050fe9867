#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <optional>

#include "app/http_server.h"
#include "app/routes.h"
#include "common/fd_io.h"
#include "common/log.h"
#include "services/exam_library/exam_library.h"

namespace quillfen {
namespace {

// An exam's document as the front end posts it: its whole working state.
constexpr size_t EXAM_DOCUMENT_BODY_LIMIT = ExamLibrary::MAX_EXAM_BYTES;
// An exam file: the document and a few thousand page scans.
constexpr size_t EXAM_FILE_BODY_LIMIT = size_t{4} << 30;

const std::string ID = "([0-9a-f]{32})";

// What Content-Length promises; a body that runs past it is cut at the limit anyway.
uint64_t declared_length(const httplib::Request& req) {
  return std::strtoull(req.get_header_value("Content-Length").c_str(), nullptr, 10);
}

int status_of(ExamFailureKind kind) {
  switch (kind) {
    case ExamFailureKind::NotFound: return 404;
    case ExamFailureKind::Invalid: return 400;
    case ExamFailureKind::Refused: return 422;
    case ExamFailureKind::Conflict: return 409;
    case ExamFailureKind::Storage: return 500;
  }
  return 500;
}

void send_failure(httplib::Response& res, const ExamFailure& failure) {
  if (failure.kind == ExamFailureKind::Storage) log_error("[ExamLibrary] " + failure.message);
  if (failure.kind == ExamFailureKind::Refused) log_warning("[ExamLibrary] 시험 파일 거부: " + failure.message);
  Json body = {{"error", failure.message}};
  if (failure.kind == ExamFailureKind::Conflict) body["conflict"] = true;
  send_json(res, body, status_of(failure.kind));
}

void reply(httplib::Response& res, const Outcome<Json>& outcome) {
  if (!outcome.ok()) return send_failure(res, outcome.failure());
  send_json(res, outcome.value());
}

// The body as JSON, read in blocks and never past `limit`; nothing when it
// was refused (the reply is set).
std::optional<Json> read_json_body(const httplib::Request& req, const httplib::ContentReader& content_reader,
                                   httplib::Response& res) {
  if (declared_length(req) > EXAM_DOCUMENT_BODY_LIMIT) {
    send_json(res, {{"error", "시험 내용이 너무 큽니다."}}, 413);
    return std::nullopt;
  }
  TextBlocks body;
  size_t size = 0;
  const bool complete = content_reader([&](const char* data, size_t length) {
    size += length;
    if (size > EXAM_DOCUMENT_BODY_LIMIT) return false;
    body.append(data, length);
    return true;
  });
  if (!complete) {
    send_json(res, {{"error", size > EXAM_DOCUMENT_BODY_LIMIT ? "시험 내용이 너무 큽니다." : "요청 본문을 읽을 수 없습니다."}},
              size > EXAM_DOCUMENT_BODY_LIMIT ? 413 : 400);
    return std::nullopt;
  }
  try {
    Json value = read_json(std::move(body));
    if (!value.is_object()) throw JsonReadError("JSON 객체가 아닙니다");
    return value;
  } catch (const JsonReadError& error) {
    send_json(res, {{"error", std::string("요청을 읽을 수 없습니다: ") + error.what()}}, 400);
    return std::nullopt;
  }
}

std::string text_member(const Json& body, const char* name) {
  return body.contains(name) && body[name].is_string() ? body[name].get<std::string>() : std::string();
}

// A private file in the library's folder, removed with this object.
struct ScratchFile {
  std::filesystem::path path;
  ~ScratchFile() {
    std::error_code ec;
    std::filesystem::remove(path, ec);
  }
};

// The uploaded exam file into a scratch file, never past its limit; false
// when refused (the reply is set).
bool receive_file(const httplib::Request& req, const httplib::ContentReader& content_reader, const ScratchFile& file,
                  httplib::Response& res) {
  if (declared_length(req) > EXAM_FILE_BODY_LIMIT) {
    send_json(res, {{"error", "시험 파일이 너무 큽니다."}}, 413);
    return false;
  }
  const int fd = ::open(file.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    send_failure(res, {ExamFailureKind::Storage, "받은 시험 파일을 임시로 저장할 수 없습니다."});
    return false;
  }
  size_t size = 0;
  bool written = true;
  const bool complete = content_reader([&](const char* data, size_t length) {
    size += length;
    if (size > EXAM_FILE_BODY_LIMIT) return false;
    written = write_all(fd, std::string_view(data, length));
    return written;
  });
  ::close(fd);
  if (!written) {
    send_failure(res, {ExamFailureKind::Storage, "받은 시험 파일을 임시로 저장할 수 없습니다."});
    return false;
  }
  if (!complete) {
    send_json(res, {{"error", size > EXAM_FILE_BODY_LIMIT ? "시험 파일이 너무 큽니다." : "시험 파일을 끝까지 받지 못했습니다."}},
              size > EXAM_FILE_BODY_LIMIT ? 413 : 400);
    return false;
  }
  return true;
}

ImportMode import_mode(const std::string& text) {
  if (text == "new") return ImportMode::AsNew;
  if (text == "replace") return ImportMode::Replace;
  return ImportMode::Ask;
}

// Streams a finished file whose name is already gone: the descriptor alone holds it.
void send_file(httplib::Response& res, int fd, size_t length) {
  auto shared_fd = std::make_shared<int>(fd);
  res.set_header("Content-Disposition", "attachment; filename=\"exam.zip\"");
  res.set_content_provider(
      length, "application/zip",
      [shared_fd](size_t offset, size_t want, httplib::DataSink& sink) {
        char chunk[1 << 16];
        const ssize_t n = ::pread(*shared_fd, chunk, std::min(want, sizeof chunk), static_cast<off_t>(offset));
        if (n <= 0) return false;
        return sink.write(chunk, static_cast<size_t>(n));
      },
      [shared_fd](bool) { ::close(*shared_fd); });
}

}  // namespace

void register_exam_routes(LocalServer& server, ExamLibrary& library) {
  server.get("/api/exams", [&library](const httplib::Request&, httplib::Response& res) { send_json(res, library.list()); });

  server.post_streaming("/api/exams", [&library](const httplib::Request& req, httplib::Response& res,
                                                 const httplib::ContentReader& reader) {
    std::optional<Json> body = read_json_body(req, reader, res);
    if (!body) return;
    Json session = body->contains("session") ? std::move((*body)["session"]) : Json();
    reply(res, library.create(text_member(*body, "name"), std::move(session), body->value("review", Json())));
  });

  server.get("/api/exams/" + ID, [&library](const httplib::Request& req, httplib::Response& res) {
    reply(res, library.open(req.matches[1]));
  });

  server.post_streaming("/api/exams/" + ID, [&library](const httplib::Request& req, httplib::Response& res,
                                                       const httplib::ContentReader& reader) {
    std::optional<Json> body = read_json_body(req, reader, res);
    if (!body) return;
    Json session = body->contains("session") ? std::move((*body)["session"]) : Json();
    std::optional<std::string> name;
    if (body->contains("name") && (*body)["name"].is_string()) name = (*body)["name"].get<std::string>();
    reply(res, library.save(req.matches[1], std::move(session), body->value("review", Json()), name));
  });

  server.post_streaming("/api/exams/" + ID + "/rename", [&library](const httplib::Request& req, httplib::Response& res,
                                                                   const httplib::ContentReader& reader) {
    std::optional<Json> body = read_json_body(req, reader, res);
    if (body) reply(res, library.rename(req.matches[1], text_member(*body, "name")));
  });

  server.post_streaming("/api/exams/" + ID + "/duplicate", [&library](const httplib::Request& req, httplib::Response& res,
                                                                      const httplib::ContentReader& reader) {
    std::optional<Json> body = read_json_body(req, reader, res);
    if (body) reply(res, library.duplicate(req.matches[1], text_member(*body, "name")));
  });

  server.post("/api/exams/" + ID + "/delete", [&library](const httplib::Request& req, httplib::Response& res) {
    reply(res, library.remove(req.matches[1]));
  });

  server.post("/api/exams/" + ID + "/restore", [&library](const httplib::Request& req, httplib::Response& res) {
    reply(res, library.restore(req.matches[1]));
  });

  server.get("/api/exams/" + ID + "/export", [&library](const httplib::Request& req, httplib::Response& res) {
    const ScratchFile file{library.scratch_path("export")};
    const Outcome<ExportedFile> written = library.export_file(req.matches[1], file.path);
    if (!written.ok()) return send_failure(res, written.failure());
    const int fd = ::open(file.path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat info {};
    if (fd < 0 || ::fstat(fd, &info) != 0) {
      if (fd >= 0) ::close(fd);
      return send_failure(res, {ExamFailureKind::Storage, "시험 파일을 읽을 수 없습니다."});
    }
    res.set_header("X-Missing-Pages", std::to_string(written.value().missing.size()));
    send_file(res, fd, static_cast<size_t>(info.st_size));
  });

  server.post_streaming("/api/exams/import", [&library](const httplib::Request& req, httplib::Response& res,
                                                        const httplib::ContentReader& reader) {
    const ScratchFile file{library.scratch_path("upload")};
    if (!receive_file(req, reader, file, res)) return;
    reply(res, library.import_file(file.path, import_mode(req.get_param_value("mode"))));
  });

  server.post_streaming("/api/exams/colleague", [&library](const httplib::Request& req, httplib::Response& res,
                                                           const httplib::ContentReader& reader) {
    const ScratchFile file{library.scratch_path("upload")};
    if (!receive_file(req, reader, file, res)) return;
    reply(res, library.read_colleague_file(file.path));
  });
}

}  // namespace quillfen
