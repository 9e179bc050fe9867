#pragma once
// PDF intake: an uploaded PDF to one PNG page image (and one small JPEG
// thumbnail) per page, cached by name in the upload folder, rendered by a pool
// of worker processes.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "services/pdf_service/document_buffer.h"
#include "services/pdf_service/render_pool.h"
#include "services/upload_folder/upload_folder.h"

namespace quillfen {

struct PageImage {
  int page = 0;          // counted from 1
  std::string filename;  // "student_{file_hash}_{page - 1}.png"
};

struct PdfServiceOptions {
  // Empty: "quillfen_pdf_worker" beside the running executable, else the build tree's.
  std::filesystem::path worker_program;
  int max_workers = 0;  // 0: one per available core
  std::chrono::milliseconds stall_timeout{std::chrono::seconds(120)};
  std::chrono::milliseconds open_timeout{std::chrono::seconds(10)};
  // Private memory of each worker (RLIMIT_DATA). The largest page it draws
  // takes about 300 MB.
  uint64_t worker_memory_limit = uint64_t(1) << 30;
  // Tests: a file size limit for the workers, so that writing a page fails.
  uint64_t worker_file_size_limit = 0;
  // Tests: called on the request's thread after every step of progress.
  std::function<void(int done, int total)> on_progress;
};

// Progress of one intake: pages on disk (cached or rendered) of all pages.
using PdfProgress = std::function<void(int done, int total)>;

class PdfService {
 public:
  // Looks for the render worker once: without it every intake fails with a
  // clear message. `uploads` outlives the service.
  explicit PdfService(UploadFolder& uploads, PdfServiceOptions options = {});
  const std::filesystem::path& upload_dir() const { return uploads_.path(); }
  bool rasteriser_available() const { return !worker_program_.empty(); }

  // The page images of the document, in page order; every page missing from
  // the folder is rendered first. Throws PdfError.
  std::vector<PageImage> process_pdf(DocumentBuffer& document, const PdfProgress& progress = {});
  std::vector<PageImage> process_pdf(std::string_view content, const PdfProgress& progress = {});

  // Deletes leftover "temp_" files of the upload folder, sparing those of
  // running grading requests. Never fails.
  void cleanup_old_uploads() { uploads_.cleanup_old_uploads(); }

  // First eight lowercase hex digits of the MD5 of `content`.
  static std::string file_hash(std::string_view content);

 private:
  UploadFolder& uploads_;
  PdfServiceOptions options_;
  std::filesystem::path worker_program_;
};

}  // namespace quillfen
