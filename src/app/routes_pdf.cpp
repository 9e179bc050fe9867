#include <algorithm>
#include <map>
#include <memory>
#include <mutex>

#include "app/http_server.h"
#include "common/log.h"
#include "app/routes.h"
#include "services/pdf_service/pdf_service.h"
#include "common/text.h"

namespace quillfen {
namespace {

// Progress of the intakes running now, by the id their form carried.
class UploadProgress {
 public:
  void set(const std::string& id, int done, int total) {
    std::lock_guard lock(mutex_);
    entries_[id] = {done, total};
  }
  void erase(const std::string& id) {
    std::lock_guard lock(mutex_);
    entries_.erase(id);
  }
  std::pair<int, int> get(const std::string& id) const {
    std::lock_guard lock(mutex_);
    const auto it = entries_.find(id);
    return it == entries_.end() ? std::pair{0, 0} : it->second;
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::pair<int, int>> entries_;
};

bool has_pdf_suffix(const std::string& original) {
  const std::string name = ascii_lower(original);
  return name.size() >= 4 && name.compare(name.size() - 4, 4, ".pdf") == 0;
}

// The form's parts as they arrive: the file part "file" straight into the
// document buffer that the render workers map (held once, digested on the
// way), the small text fields beside it. Without a multipart body there are
// no parts.
struct UploadForm {
  bool complete = true;  // false when the body could not be read to its end
  bool has_file = false;
  std::string filename;
  std::unique_ptr<DocumentBuffer> content;
  std::string upload_id;
  std::string failure;  // why the file could not be held, when it could not
};

constexpr size_t MAX_TEXT_FIELD = 4096;

UploadForm read_form(const Request& req, const ContentReader& content_reader) {
  UploadForm form;
  if (!req.is_multipart_form_data()) {
    form.complete = content_reader([](const char*, size_t) { return true; });
    return form;
  }
  DocumentBuffer* file = nullptr;
  std::string* text = nullptr;
  form.complete = content_reader(
      [&](const FormPart& part) {
        file = nullptr;
        text = nullptr;
        if (part.name == "file" && !form.has_file) {
          form.has_file = true;
          form.filename = part.filename;
          try {
            form.content = std::make_unique<DocumentBuffer>();
          } catch (const std::exception& e) {
            form.failure = e.what();
            return false;
          }
          file = form.content.get();
        } else if (part.name == "upload_id") {
          form.upload_id.clear();
          text = &form.upload_id;
        }
        return true;
      },
      [&](const char* data, size_t length) {
        if (file && !file->append(data, length)) {
          form.failure = "업로드된 파일을 메모리에 담지 못했습니다.";
          return false;
        }
        if (text && text->size() + length <= MAX_TEXT_FIELD) text->append(data, length);
        return true;
      });
  return form;
}

void upload_pdf(PdfService& pdf_service, UploadProgress& board, UploadForm& file, Response& res) {
  if (!file.failure.empty()) {
    log_error("PDF 처리 실패: " + file.failure);
    return send_json(res, {{"error", file.failure}}, 500);
  }
  // The reader has set the status (413 for a body over the limit); the
  // server's error handler words the reply.
  if (!file.complete) {
    if (res.status < 400) res.status = 400;
    return;
  }
  if (!file.has_file) return send_json(res, {{"error", "업로드된 파일이 없습니다."}}, 400);
  if (!has_pdf_suffix(file.filename)) return send_json(res, {{"error", "PDF 파일만 업로드할 수 있습니다."}}, 400);

  const std::string& upload_id = file.upload_id;
  PdfProgress progress;
  if (!upload_id.empty()) progress = [&](int done, int total) { board.set(upload_id, done, total); };
  std::vector<PageImage> records;
  try {
    records = pdf_service.process_pdf(*file.content, progress);
  } catch (const std::exception& e) {
    if (!upload_id.empty()) board.erase(upload_id);
    log_error(std::string("PDF 처리 실패: ") + e.what());
    return send_json(res, {{"error", e.what()}}, 500);
  }
  if (!upload_id.empty()) board.erase(upload_id);
  pdf_service.cleanup_old_uploads();

  Json files = Json::array();
  for (const PageImage& record : records) files.push_back({{"id", record.page}, {"filename", record.filename}});
  send_json(res, {{"files", std::move(files)}});
}

}  // namespace

void register_pdf_routes(LocalServer& server, PdfService& pdf_service) {
  auto board = std::make_shared<UploadProgress>();
  server.post_streaming("/api/upload_pdf", limits::PDF_UPLOAD_BODY, [&pdf_service, board](const Request& req, Response& res,
                                                                 const ContentReader& content_reader) {
    UploadForm form = read_form(req, content_reader);
    upload_pdf(pdf_service, *board, form, res);
  });
  // Optional companion of the upload: {"done", "total"} pages while it runs.
  server.get("/api/upload_progress", [board](const Request& req, Response& res) {
    const auto [done, total] = board->get(req.get_param_value("upload_id"));
    send_json(res, {{"done", done}, {"total", total}});
  });
}

}  // namespace quillfen
