#include "services/pdf_service/render_pool.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <thread>

#include "platform/child_process.h"
#include "platform/path_text.h"
#include "services/upload_folder/upload_folder.h"

namespace quillfen {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Orders in a worker's hands at once. One: the round trip for the next order
// is a fraction of a millisecond, while a second page queued at a busy worker
// can keep the whole upload waiting at the end of the document.
constexpr size_t PAGES_AHEAD = 1;

std::string describe_exit(const platform::ExitStatus& status) {
  if (status.signalled) {
    const int sig = status.code;
    // A worker over its memory bound ends the same way (PDFium aborts).
    return "PDF 렌더링 프로세스가 비정상 종료되었습니다 (신호 " + std::to_string(sig) +
           "). 손상된 PDF 파일이거나, 페이지를 그리기에 메모리가 부족했을 수 있습니다.";
  }
  return "PDF 렌더링 프로세스가 비정상 종료되었습니다 (종료 코드 " + std::to_string(status.code) +
         "). 손상된 PDF 파일일 수 있습니다.";
}

std::string seconds_text(std::chrono::milliseconds span) {
  const long long ms = span.count();
  return std::to_string(ms / 1000) + (ms % 1000 ? "." + std::to_string(ms % 1000 / 100) : "");
}

std::string order_line(const RenderOrder& order) {
  return (order.thumbnail_only ? "t" : "") + std::to_string(order.page);
}

}  // namespace

int available_cores() { return platform::usable_cores(); }

HelperSlots::HelperSlots() : limit_(available_cores()) {}

HelperSlots& HelperSlots::instance() {
  static HelperSlots slots;
  return slots;
}

void HelperSlots::acquire() {
  std::unique_lock lock(mutex_);
  freed_.wait(lock, [this] { return used_ < limit_; });
  ++used_;
}

bool HelperSlots::try_acquire() {
  std::lock_guard lock(mutex_);
  if (used_ >= limit_) return false;
  ++used_;
  return true;
}

void HelperSlots::release() {
  {
    std::lock_guard lock(mutex_);
    --used_;
  }
  freed_.notify_one();
}

std::string describe_open_error(int code) {
  switch (code) {
    case 4: return "PDF 파일이 아니거나 손상된 파일입니다.";
    case 5: return "암호로 보호된 PDF 파일입니다. 암호를 해제한 뒤 다시 올려 주세요.";
    case 6: return "지원하지 않는 보안 방식으로 보호된 PDF 파일입니다.";
    case 2: return "PDF 파일의 데이터가 불완전합니다.";
    default: return "PDF 파일을 열 수 없습니다 (알 수 없는 오류, 코드 " + std::to_string(code) + ").";
  }
}

struct RenderPool::Worker {
  std::unique_ptr<platform::ChildProcess> process;
  bool opened = false;
  std::deque<RenderOrder> outstanding;
  std::string inbox;
  Clock::time_point started = Clock::now();
  Clock::time_point last_heard = Clock::now();

  // Waits for the process; its exit status.
  platform::ExitStatus reap() { return process->wait(); }
  bool reaped() const { return process->waited(); }
};

RenderPool::RenderPool(RenderPoolConfig config, const platform::SharedMemory& document)
    : config_(std::move(config)), document_(document) {}

RenderPool::~RenderPool() { stop_all(); }

bool RenderPool::spawn(bool wait) {
  if (wait) {
    HelperSlots::instance().acquire();
  } else if (!HelperSlots::instance().try_acquire()) {
    return false;
  }
  struct SlotGuard {
    bool held = true;
    ~SlotGuard() {
      if (held) HelperSlots::instance().release();
    }
  } slot;
  platform::ChildOptions options;
  options.program = config_.worker_program;
  options.arguments = {platform::path_to_utf8(config_.upload_dir), config_.file_hash,
                       std::to_string(config_.memory_limit)};
  options.shared = &document_;
  options.memory_limit = config_.memory_limit;
  std::unique_ptr<platform::ChildProcess> process;
  try {
    process = std::make_unique<platform::ChildProcess>(options);
  } catch (const std::runtime_error& error) {
    throw PdfError(std::string("PDF 렌더링 프로세스를 시작하지 못했습니다: ") + error.what());
  }
  auto worker = std::make_unique<Worker>();
  worker->process = std::move(process);
  Worker& started = *worker;
  workers_.push_back(std::move(worker));
  slot.held = false;  // the worker holds it now, until stop_one
  if (config_.file_size_limit) {
    // In force before the first page order, so before the worker writes anything.
    started.process->limit_file_size(config_.file_size_limit);
  }
  return true;
}

void RenderPool::send(Worker& worker, const std::string& line) {
  const std::string text = line + "\n";
  // A dead worker must not take the application down with SIGPIPE.
  if (!worker.process->send(text)) {
    throw PdfError(describe_exit(worker.reap()));
  }
}

int RenderPool::open(int workers) {
  spawn(true);
  for (int i = 1; i < workers; ++i) {
    try {
      if (!spawn(false)) break;  // other uploads hold the rest
    } catch (const PdfError&) {
      break;  // out of processes: fewer workers will do
    }
  }
  // The first word of any worker settles whether the document opens.
  render({}, int(workers_.size()), {});
  return page_count_;
}

void RenderPool::stop_one(Worker& worker) {
  if (!worker.reaped()) {
    worker.process->kill();
    worker.reap();
  }
  HelperSlots::instance().release();
  // What a killed worker was writing never reaches a final name; remove the rest.
  std::error_code ec;
  const platform::ProcessId pid = worker.process->id();
  for (const RenderOrder& order : worker.outstanding) {
    fs::remove(config_.upload_dir / UploadFolder::partial_image_name(config_.file_hash, order.page, pid), ec);
    fs::remove(config_.upload_dir / UploadFolder::THUMBNAIL_FOLDER /
                   UploadFolder::partial_name(UploadFolder::thumbnail_name(config_.file_hash, order.page), pid),
               ec);
  }
  worker.outstanding.clear();
}

void RenderPool::render(const std::vector<RenderOrder>& orders, int workers,
                        const std::function<void(const RenderOrder&)>& done) {
  std::deque<RenderOrder> pending(orders.begin(), orders.end());
  const size_t wanted = std::max<size_t>(1, std::min(size_t(std::max(workers, 1)), orders.size()));
  auto drop = [&](size_t i) {
    stop_one(*workers_[i]);
    workers_.erase(workers_.begin() + long(i));
  };
  while (workers_.size() > wanted && page_count_ >= 0) drop(workers_.size() - 1);
  size_t remaining = orders.size();
  const bool opening = page_count_ < 0;

  while (opening ? page_count_ < 0 : remaining > 0) {
    // Slots that other uploads gave back since: take them while work waits.
    while (!opening && workers_.size() < wanted && pending.size() > workers_.size()) {
      try {
        if (!spawn(false)) break;
      } catch (const PdfError&) {
        break;  // out of processes: the workers already running do the rest
      }
    }
    for (auto& worker : workers_) {
      while (worker->opened && worker->outstanding.size() < PAGES_AHEAD && !pending.empty()) {
        send(*worker, order_line(pending.front()));
        worker->outstanding.push_back(pending.front());
        pending.pop_front();
        worker->last_heard = Clock::now();
      }
    }

    const auto now = Clock::now();
    Clock::time_point deadline = Clock::time_point::max();
    for (size_t i = 0; i < workers_.size();) {
      Worker& worker = *workers_[i];
      if (!worker.opened) {
        const auto open_deadline = worker.started + config_.open_timeout;
        if (open_deadline <= now) {
          if (page_count_ < 0) {
            throw PdfError("PDF 파일을 여는 데 " + seconds_text(config_.open_timeout) +
                           "초가 넘게 걸려 중단했습니다. 페이지 구조가 손상된 PDF 파일일 수 있습니다.");
          }
          drop(i);  // the others opened the same document: do without this one
          continue;
        }
        deadline = std::min(deadline, open_deadline);
      } else if (!worker.outstanding.empty()) {
        const auto stall = worker.last_heard + config_.stall_timeout;
        if (stall <= now) {
          throw PdfError("PDF 렌더링이 " + seconds_text(config_.stall_timeout) +
                         "초 동안 진행되지 않아 중단했습니다. 손상된 PDF 파일일 수 있습니다.");
        }
        deadline = std::min(deadline, stall);
      }
      ++i;
    }
    if (workers_.empty()) throw PdfError("PDF 렌더링 프로세스를 시작하지 못했습니다.");
    std::vector<platform::ChildProcess*> children;
    for (auto& worker : workers_) children.push_back(worker->process.get());
    std::vector<bool> readable;
    const auto wait = deadline == Clock::time_point::max()
                          ? 60000LL
                          : std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
    // Bounded, so that slots freed by other uploads are noticed while pages wait.
    const int ready = platform::wait_for_input(
        children, std::chrono::milliseconds(std::min<long long>(wait, pending.empty() ? 60000 : 50)), readable);
    if (ready < 0) throw PdfError("PDF 렌더링 대기 실패");
    if (ready == 0) continue;

    for (size_t i = 0; i < children.size(); ++i) {
      if (!readable[i]) continue;
      Worker& worker = *workers_[i];
      char chunk[4096];
      const long n = worker.process->receive(chunk, sizeof chunk);
      if (n <= 0) throw PdfError(describe_exit(worker.reap()));
      worker.inbox.append(chunk, size_t(n));
      worker.last_heard = Clock::now();
      size_t end;
      while ((end = worker.inbox.find('\n')) != std::string::npos) {
        const std::string line = worker.inbox.substr(0, end);
        worker.inbox.erase(0, end + 1);
        if (line.rfind("ok ", 0) == 0) {
          const int count = std::stoi(line.substr(3));
          if (page_count_ >= 0 && count != page_count_) throw PdfError("PDF 렌더링 프로세스가 다른 문서를 읽었습니다.");
          page_count_ = count;
          worker.opened = true;
        } else if (line.rfind("err ", 0) == 0) {
          throw PdfError(describe_open_error(std::stoi(line.substr(4))));
        } else if (line.rfind("done ", 0) == 0 && !worker.outstanding.empty()) {
          const RenderOrder order = worker.outstanding.front();
          worker.outstanding.pop_front();
          --remaining;
          if (done) done(order);
        } else if (line.rfind("fail ", 0) == 0 && !worker.outstanding.empty()) {
          const int page = worker.outstanding.front().page;
          worker.outstanding.pop_front();
          const size_t text_at = line.find(' ', 5);
          throw PdfError(std::to_string(page + 1) + "쪽을 처리하지 못했습니다: " +
                         (text_at == std::string::npos ? std::string() : line.substr(text_at + 1)));
        } else {
          throw PdfError("PDF 렌더링 프로세스의 응답을 이해할 수 없습니다.");
        }
      }
    }
  }
}

void RenderPool::stop_all() {
  // Also after success: a worker with nothing in hand has nothing to lose.
  // All are signalled before any is waited for, so they take down their
  // address spaces in parallel rather than one after another.
  for (auto& worker : workers_) {
    if (!worker->reaped()) worker->process->kill();
  }
  for (auto& worker : workers_) stop_one(*worker);
  workers_.clear();
}

}  // namespace quillfen
