#include "services/pdf_service/pdf_service.h"

#include <openssl/evp.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "app/log.h"

namespace quillfen {
namespace fs = std::filesystem;

namespace {

constexpr const char* WORKER_NAME = "quillfen_pdf_worker";

bool is_executable(const fs::path& file) {
  std::error_code ec;
  return fs::is_regular_file(file, ec) && ::access(file.c_str(), X_OK) == 0;
}

// Beside the running executable (the packaged program), else where the build wrote it.
fs::path find_worker(const fs::path& configured) {
  if (!configured.empty()) return is_executable(configured) ? configured : fs::path();
  std::error_code ec;
  const fs::path beside = fs::read_symlink("/proc/self/exe", ec).parent_path() / WORKER_NAME;
  if (!ec && is_executable(beside)) return beside;
#ifdef QUILLFEN_PDF_WORKER_PATH
  if (is_executable(QUILLFEN_PDF_WORKER_PATH)) return QUILLFEN_PDF_WORKER_PATH;
#endif
  return {};
}

int available_cores() {
  cpu_set_t set;
  if (::sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return int(std::max(1u, std::thread::hardware_concurrency()));
}

}  // namespace

PdfService::PdfService(UploadFolder& uploads, PdfServiceOptions options)
    : uploads_(uploads), options_(std::move(options)) {
  worker_program_ = find_worker(options_.worker_program);
  if (worker_program_.empty()) {
    log_error(std::string("[PdfService] PDF 라이브러리 모듈(") + WORKER_NAME + ")을 찾을 수 없습니다.");
  }
}

std::string PdfService::file_hash(std::string_view content) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(content.data(), content.size(), digest, &size, EVP_md5(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string text;
  for (int i = 0; i < 4; ++i) {
    text += hex[digest[i] >> 4];
    text += hex[digest[i] & 15];
  }
  return text;
}

std::vector<PageImage> PdfService::process_pdf(std::string_view content, const PdfProgress& progress) {
  if (!rasteriser_available()) {
    throw PdfError("PDF 라이브러리가 설치되어 있지 않습니다. 프로그램을 다시 설치해 주세요.");
  }
  const std::string hash = file_hash(content);
  RenderPoolConfig config;
  config.worker_program = worker_program_;
  config.upload_dir = uploads_.path();
  config.file_hash = hash;
  config.stall_timeout = options_.stall_timeout;
  config.file_size_limit = options_.worker_file_size_limit;
  RenderPool pool(config, content);
  const int cores = options_.max_workers > 0 ? options_.max_workers : available_cores();
  // A document seen before needs one worker to count its pages; a new one gets
  // its whole pool at once, so no worker start waits for another's.
  const bool seen_before = uploads_.name_taken(UploadFolder::page_image_name(hash, 0));
  const int page_count = pool.open(seen_before ? 1 : cores);

  std::vector<PageImage> records;
  std::vector<int> missing;
  for (int i = 0; i < page_count; ++i) {
    records.push_back({i + 1, UploadFolder::page_image_name(hash, i)});
    if (!uploads_.name_taken(records.back().filename)) missing.push_back(i);
  }
  int done = page_count - int(missing.size());
  auto report = [&] {
    if (progress) progress(done, page_count);
    if (options_.on_progress) options_.on_progress(done, page_count);
  };
  report();
  if (!missing.empty()) {
    pool.render(missing, cores, [&] {
      ++done;
      report();
    });
  }
  log_info("[PdfService] PDF 렌더링 완료: 총 " + std::to_string(records.size()) + " 페이지");
  return records;
}

}  // namespace quillfen
