/*
 * Serves the exam library over HTTP: a handler reads its request, calls the library and turns the
 * outcome into a reply. Posted JSON passes through read_json_body and uploaded exam files through
 * receive_file. Both set the error reply themselves, so a handler that gets nothing back just
 * returns. Library failures meet in send_failure, which picks the status and logs some kinds. The
 * handlers keep a reference to the library, which must therefore outlive the server's use of them.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <optional>

#include "app/http_server.h"
#include "app/routes.h"
#include "common/fd_io.h"
#include "common/log.h"
#include "services/exam_library/exam_library.h"

namespace quillfen {
namespace {

// An exam's document as the front end posts it: the same working state as an autosave.
constexpr size_t EXAM_DOCUMENT_BODY = limits::AUTOSAVE_BODY;
// An exam file: the document and a few thousand page scans, written to disk as it comes.
constexpr size_t EXAM_FILE_BODY = limits::PDF_UPLOAD_BODY;

// The parentheses make the id the first capture, read as req.matches[1] by the handlers. "import"
// and "colleague" are not 32 hex digits, so those routes cannot be taken for an id.
const std::string ID = "([0-9a-f]{32})";

// Without a default case, a compiler with switch warnings on can point out a kind that has no
// status yet; such a kind is answered with 500.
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

// Storage failures are logged as errors and refused files as warnings; the other kinds go only to
// the client. The "conflict" member is present only for a conflict, so a client can test for it
// without reading the message.
void send_failure(Response& res, const ExamFailure& failure) {
  if (failure.kind == ExamFailureKind::Storage) log_error("[ExamLibrary] " + failure.message);
  if (failure.kind == ExamFailureKind::Refused) log_warning("[ExamLibrary] 시험 파일 거부: " + failure.message);
  Json body = {{"error", failure.message}};
  if (failure.kind == ExamFailureKind::Conflict) body["conflict"] = true;
  send_json(res, body, status_of(failure.kind));
}

void reply(Response& res, const Outcome<Json>& outcome) {
  if (!outcome.ok()) return send_failure(res, outcome.failure());
  send_json(res, outcome.value());
}

// The body as JSON, read in blocks that the reader releases as it goes (the
// server has held it to its route's limit); nothing when it was refused (the
// reply is set).
std::optional<Json> read_json_body(const ContentReader& content_reader, Response& res) {
  TextBlocks body;
  // The callback never stops the reading, so false here means that the body itself did not arrive
  // whole. Parsing starts only after the last block.
  if (!content_reader([&](const char* data, size_t length) {
        body.append(data, length);
        return true;
      })) {
    send_json(res, {{"error", "요청 본문을 읽을 수 없습니다."}}, 400);
    return std::nullopt;
  }
  try {
    Json value = read_json(std::move(body));
    // Thrown as a read error so that valid JSON of the wrong shape, such as a list, gets the same
    // 400 reply as broken JSON. Callers can then rely on an object.
    if (!value.is_object()) throw JsonReadError("JSON 객체가 아닙니다");
    return value;
  } catch (const JsonReadError& error) {
    send_json(res, {{"error", std::string("요청을 읽을 수 없습니다: ") + error.what()}}, 400);
    return std::nullopt;
  }
}

// A missing member and one that is not text both give an empty string, so the library decides what
// an empty name means.
std::string text_member(const Json& body, const char* name) {
  return body.contains(name) && body[name].is_string() ? body[name].get<std::string>() : std::string();
}

// A private file in the library's folder, removed with this object.
struct ScratchFile {
  std::filesystem::path path;
  // The error code form of remove does not throw on a file that was never created or is already
  // gone. A copy of this object would remove the same file too, so keep one per request.
  ~ScratchFile() {
    std::error_code ec;
    std::filesystem::remove(path, ec);
  }
};

// The uploaded exam file into a scratch file; false when refused (the reply is set).
bool receive_file(const ContentReader& content_reader, const ScratchFile& file, Response& res) {
  // O_EXCL makes the open fail when the name is already taken, so two uploads cannot write into
  // one file. Mode 0600 keeps it readable by the owner only.
  const int fd = ::open(file.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    send_failure(res, {ExamFailureKind::Storage, "받은 시험 파일을 임시로 저장할 수 없습니다."});
    return false;
  }
  bool written = true;
  const bool complete = content_reader([&](const char* data, size_t length) {
    written = write_all(fd, std::string_view(data, length));
    return written;
  });
  ::close(fd);
  // Checked before `complete`, because a failed write also stops the reader and would otherwise
  // look like a cut upload. A disk failure gives 500, a body cut short 400.
  if (!written) {
    send_failure(res, {ExamFailureKind::Storage, "받은 시험 파일을 임시로 저장할 수 없습니다."});
    return false;
  }
  if (!complete) {
    send_json(res, {{"error", "시험 파일을 끝까지 받지 못했습니다."}}, 400);
    return false;
  }
  return true;
}

// Any other text, an empty one included, becomes Ask, so an exam is replaced only on an explicit
// "replace".
ImportMode import_mode(const std::string& text) {
  if (text == "new") return ImportMode::AsNew;
  if (text == "replace") return ImportMode::Replace;
  return ImportMode::Ask;
}

}  // namespace

void register_exam_routes(LocalServer& server, ExamLibrary& library) {
  server.get("/api/exams", [&library](const Request&, Response& res) { send_json(res, library.list()); });

  server.post_streaming("/api/exams", EXAM_DOCUMENT_BODY, [&library](const Request&, Response& res,
                                                 const ContentReader& reader) {
    std::optional<Json> body = read_json_body(reader, res);
    if (!body) return;
    // The session, the bulk of the body, is moved out and not copied. When it is missing, the
    // library gets a null value, as it does for a missing review.
    Json session = body->contains("session") ? std::move((*body)["session"]) : Json();
    reply(res, library.create(text_member(*body, "name"), std::move(session), body->value("review", Json())));
  });

  server.get("/api/exams/" + ID, [&library](const Request& req, Response& res) {
    reply(res, library.open(req.matches[1]));
  });

  server.post_streaming("/api/exams/" + ID, EXAM_DOCUMENT_BODY, [&library](const Request& req, Response& res,
                                                       const ContentReader& reader) {
    std::optional<Json> body = read_json_body(reader, res);
    if (!body) return;
    Json session = body->contains("session") ? std::move((*body)["session"]) : Json();
    // Unlike on creation, a missing name stays apart from an empty one: the library gets no name
    // at all when the member is absent or not text.
    std::optional<std::string> name;
    if (body->contains("name") && (*body)["name"].is_string()) name = (*body)["name"].get<std::string>();
    reply(res, library.save(req.matches[1], std::move(session), body->value("review", Json()), name));
  });

  server.post_streaming("/api/exams/" + ID + "/rename", limits::SETTINGS_BODY, [&library](const Request& req, Response& res,
                                                                   const ContentReader& reader) {
    std::optional<Json> body = read_json_body(reader, res);
    if (body) reply(res, library.rename(req.matches[1], text_member(*body, "name")));
  });

  server.post_streaming("/api/exams/" + ID + "/duplicate", limits::SETTINGS_BODY, [&library](const Request& req, Response& res,
                                                                      const ContentReader& reader) {
    std::optional<Json> body = read_json_body(reader, res);
    if (body) reply(res, library.duplicate(req.matches[1], text_member(*body, "name")));
  });

  server.post("/api/exams/" + ID + "/delete", limits::NO_BODY, [&library](const Request& req, Response& res) {
    reply(res, library.remove(req.matches[1]));
  });

  server.post("/api/exams/" + ID + "/restore", limits::NO_BODY, [&library](const Request& req, Response& res) {
    reply(res, library.restore(req.matches[1]));
  });

  server.get("/api/exams/" + ID + "/export", [&library](const Request& req, Response& res) {
    // Lives until the handler returns. By then the reply holds its own copy of the bytes, so the
    // file can go, on the failure paths too.
    const ScratchFile file{library.scratch_path("export")};
    const Outcome<ExportedFile> written = library.export_file(req.matches[1], file.path);
    if (!written.ok()) return send_failure(res, written.failure());
    // The server answers whole bodies: the file is held once, for this reply.
    const int fd = ::open(file.path.c_str(), O_RDONLY | O_CLOEXEC);
    std::optional<std::string> bytes;
    if (fd >= 0) bytes = read_all(fd, limits::PDF_UPLOAD_BODY);
    if (fd >= 0) ::close(fd);
    // Reached both when the file could not be opened and when read_all gave nothing.
    if (!bytes) return send_failure(res, {ExamFailureKind::Storage, "시험 파일을 읽을 수 없습니다."});
    res.set_content(std::move(*bytes), "application/zip");
    res.set_header("Content-Disposition", "attachment; filename=\"exam.zip\"");
    // The body is the archive itself, so the number of missing pages travels in a header. An
    // export with missing pages is still sent.
    res.set_header("X-Missing-Pages", std::to_string(written.value().missing.size()));
  });

  server.post_streaming("/api/exams/import", EXAM_FILE_BODY, [&library](const Request& req, Response& res,
                                                        const ContentReader& reader) {
    // Declared before the upload is received, so a refused or partial file is removed as well. It
    // goes when the handler ends, so import_file must have taken what it needs by the time it
    // returns.
    const ScratchFile file{library.scratch_path("upload")};
    if (!receive_file(reader, file, res)) return;
    reply(res, library.import_file(file.path, import_mode(req.get_param_value("mode"))));
  });

  server.post_streaming("/api/exams/colleague", EXAM_FILE_BODY, [&library](const Request&, Response& res,
                                                           const ContentReader& reader) {
    const ScratchFile file{library.scratch_path("upload")};
    if (!receive_file(reader, file, res)) return;
    // Takes the same upload path as an import but has no mode to pass on; the scratch file is
    // again gone once the reply is set.
    reply(res, library.read_colleague_file(file.path));
  });
}

}  // namespace quillfen
