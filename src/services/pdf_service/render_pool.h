#pragma once
// A small pool of render worker processes for one document. PDFium does all
// its work under one lock per process, so speed comes from processes, and so
// does safety: a page that crashes or hangs PDFium ends a worker, not the app.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace quillfen {

// A failure of the intake, with a description fit for the teacher.
struct PdfError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct RenderPoolConfig {
  std::filesystem::path worker_program;
  std::filesystem::path upload_dir;
  std::string file_hash;
  // A worker busy this long without a word is taken for hung.
  std::chrono::milliseconds stall_timeout{std::chrono::seconds(120)};
  uint64_t file_size_limit = 0;  // RLIMIT_FSIZE of each worker; 0 leaves it alone
};

class RenderPool {
 public:
  // `document` holds the PDF; it is shared with (not copied into) every worker.
  RenderPool(RenderPoolConfig config, std::string_view document);
  // Kills the workers still running and removes their unfinished files.
  ~RenderPool();
  RenderPool(const RenderPool&) = delete;
  RenderPool& operator=(const RenderPool&) = delete;

  // Starts `workers` workers (at least one) and returns the document's page
  // count as soon as the first has opened it. Throws PdfError when PDFium
  // cannot open it.
  int open(int workers);
  // Renders `pages` (indices) on up to `workers` processes (ending those
  // beyond the number of pages), calling
  // `page_done` after each finished page. Throws PdfError on the first failure.
  void render(const std::vector<int>& pages, int workers, const std::function<void()>& page_done);

 private:
  struct Worker;
  void spawn();
  void send(Worker& worker, const std::string& line);
  void stop_one(Worker& worker);
  void stop_all();

  RenderPoolConfig config_;
  int document_fd_ = -1;
  int page_count_ = -1;
  std::vector<std::unique_ptr<Worker>> workers_;
};

// The description of a QPdfDocument::Error code as the worker reports it.
std::string describe_open_error(int code);

}  // namespace quillfen
