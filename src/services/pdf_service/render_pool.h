#pragma once
// A small pool of render worker processes for one document. PDFium does all
// its work under one lock per process, so speed comes from processes, and so
// does safety: a page that crashes or hangs PDFium ends a worker, not the app.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/shared_memory.h"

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
  // A document that no worker has opened by then is given up: opening reads
  // the cross-reference table and the page tree, milliseconds even for a
  // thousand pages, so a longer wait means a document built to loop.
  std::chrono::milliseconds open_timeout{std::chrono::seconds(10)};
  uint64_t file_size_limit = 0;  // RLIMIT_FSIZE of each worker; 0 leaves it alone
  // RLIMIT_DATA of each worker: its own heap, not the shared document.
  uint64_t memory_limit = uint64_t(1) << 30;
};

// One order for a worker: a page to render (with its thumbnail), or only the
// thumbnail of a page whose image is already there.
struct RenderOrder {
  int page = 0;
  bool thumbnail_only = false;
};

// Render workers of all intakes together: about one per core, however many
// uploads run at once. Each intake gets at least one.
class HelperSlots {
 public:
  static HelperSlots& instance();
  void acquire();  // waits for a free slot
  bool try_acquire();
  void release();
  int limit() const { return limit_; }

 private:
  HelperSlots();
  std::mutex mutex_;
  std::condition_variable freed_;
  int limit_;
  int used_ = 0;
};

// Cores this process may run on.
int available_cores();

class RenderPool {
 public:
  // `document` (sealed, and kept by the caller for the pool's life) holds
  // the PDF; every worker maps it read-only, none copies it.
  RenderPool(RenderPoolConfig config, const platform::SharedMemory& document);
  // Kills the workers still running and removes their unfinished files.
  ~RenderPool();
  RenderPool(const RenderPool&) = delete;
  RenderPool& operator=(const RenderPool&) = delete;

  // Starts up to `workers` workers (at least one, waiting for a helper slot
  // when all are taken) and returns the document's page count as soon as the
  // first has opened it. Throws PdfError when PDFium cannot open it.
  int open(int workers);
  // Carries out `orders` on up to `workers` processes (ending those beyond
  // the number of orders), calling `done` after each finished order. Throws
  // PdfError on the first failure.
  void render(const std::vector<RenderOrder>& orders, int workers,
              const std::function<void(const RenderOrder&)>& done);

 private:
  struct Worker;
  // Starts one worker; without `wait`, only when a slot is free at once.
  bool spawn(bool wait);
  void send(Worker& worker, const std::string& line);
  void stop_one(Worker& worker);
  void stop_all();

  RenderPoolConfig config_;
  const platform::SharedMemory& document_;
  int page_count_ = -1;
  std::vector<std::unique_ptr<Worker>> workers_;
};

// The description of a QPdfDocument::Error code as the worker reports it.
std::string describe_open_error(int code);

}  // namespace quillfen
