#include "services/pdf_service/render_pool.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <thread>

#include "services/upload_folder/upload_folder.h"

extern char** environ;

namespace quillfen {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Orders in a worker's hands at once. One: the round trip for the next order
// is a fraction of a millisecond, while a second page queued at a busy worker
// can keep the whole upload waiting at the end of the document.
constexpr size_t PAGES_AHEAD = 1;

std::string system_error(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

std::string describe_exit(int status) {
  if (WIFSIGNALED(status)) {
    const int sig = WTERMSIG(status);
    // A worker over its memory bound ends the same way (PDFium aborts).
    return "PDF 렌더링 프로세스가 비정상 종료되었습니다 (신호 " + std::to_string(sig) +
           "). 손상된 PDF 파일이거나, 페이지를 그리기에 메모리가 부족했을 수 있습니다.";
  }
  return "PDF 렌더링 프로세스가 비정상 종료되었습니다 (종료 코드 " + std::to_string(WEXITSTATUS(status)) +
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

int available_cores() {
  cpu_set_t set;
  if (::sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return int(std::max(1u, std::thread::hardware_concurrency()));
}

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
  pid_t pid = -1;
  int fd = -1;
  bool opened = false;
  bool reaped = false;
  std::deque<RenderOrder> outstanding;
  std::string inbox;
  Clock::time_point started = Clock::now();
  Clock::time_point last_heard = Clock::now();

  // Waits for the process; its exit status.
  int reap() {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    reaped = true;
    return status;
  }
};

RenderPool::RenderPool(RenderPoolConfig config, int document_fd)
    : config_(std::move(config)), document_fd_(document_fd) {}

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
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
    throw PdfError(system_error("PDF 렌더링 프로세스를 시작하지 못했습니다"));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, ends[1], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, ends[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, document_fd_, 3);
  const std::string program = config_.worker_program.string();
  const std::string folder = config_.upload_dir.string();
  const std::string memory = std::to_string(config_.memory_limit);
  char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(folder.c_str()),
                  const_cast<char*>(config_.file_hash.c_str()), const_cast<char*>(memory.c_str()), nullptr};
  pid_t pid = -1;
  const int failed = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(ends[1]);
  if (failed != 0) {
    ::close(ends[0]);
    errno = failed;
    throw PdfError(system_error("PDF 렌더링 프로세스를 시작하지 못했습니다"));
  }
  auto worker = std::make_unique<Worker>();
  worker->pid = pid;
  worker->fd = ends[0];
  workers_.push_back(std::move(worker));
  slot.held = false;  // the worker holds it now, until stop_one
  if (config_.file_size_limit) {
    // In force before the first page order, so before the worker writes anything.
    const rlimit limit{config_.file_size_limit, config_.file_size_limit};
    ::prlimit(pid, RLIMIT_FSIZE, &limit, nullptr);
  }
  return true;
}

void RenderPool::send(Worker& worker, const std::string& line) {
  const std::string text = line + "\n";
  // MSG_NOSIGNAL: a dead worker must not take the application down with SIGPIPE.
  if (::send(worker.fd, text.data(), text.size(), MSG_NOSIGNAL) != ssize_t(text.size())) {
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
  if (!worker.reaped) {
    ::kill(worker.pid, SIGKILL);
    worker.reap();
  }
  ::close(worker.fd);
  HelperSlots::instance().release();
  // What a killed worker was writing never reaches a final name; remove the rest.
  std::error_code ec;
  for (const RenderOrder& order : worker.outstanding) {
    fs::remove(config_.upload_dir / UploadFolder::partial_image_name(config_.file_hash, order.page, worker.pid), ec);
    fs::remove(config_.upload_dir / UploadFolder::THUMBNAIL_FOLDER /
                   UploadFolder::partial_name(UploadFolder::thumbnail_name(config_.file_hash, order.page), worker.pid),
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
    std::vector<pollfd> fds;
    for (auto& worker : workers_) fds.push_back({worker->fd, POLLIN, 0});
    const auto wait = deadline == Clock::time_point::max()
                          ? 60000LL
                          : std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
    // Bounded, so that slots freed by other uploads are noticed while pages wait.
    const int ready = ::poll(fds.data(), fds.size(), int(std::min<long long>(wait, pending.empty() ? 60000 : 50)));
    if (ready < 0 && errno != EINTR) throw PdfError(system_error("PDF 렌더링 대기 실패"));
    if (ready <= 0) continue;

    for (size_t i = 0; i < fds.size(); ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      Worker& worker = *workers_[i];
      char chunk[4096];
      const ssize_t n = ::recv(worker.fd, chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) continue;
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
    if (!worker->reaped) ::kill(worker->pid, SIGKILL);
  }
  for (auto& worker : workers_) stop_one(*worker);
  workers_.clear();
}

}  // namespace quillfen
