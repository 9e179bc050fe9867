#include "platform/child_side.h"

#include <malloc.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/posix/io.h"

namespace quillfen::platform {

namespace {
constexpr int SHARED_FD = 3;
}  // namespace

bool prepare_child() {
  // Never outlive the application; report a full disk as an error, not a signal.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() == 1) return false;
  ::signal(SIGPIPE, SIG_IGN);
  ::signal(SIGXFSZ, SIG_IGN);
  return true;
}

void limit_own_memory(std::uint64_t bytes) {
  const rlimit limit{bytes, bytes};
  ::setrlimit(RLIMIT_DATA, &limit);
}

void return_large_blocks_at_once() { ::mallopt(M_MMAP_THRESHOLD, 256 << 10); }

SharedView map_shared_memory() {
  struct stat info {};
  if (::fstat(SHARED_FD, &info) != 0) return {};
  const size_t size = size_t(info.st_size);
  // The pages of one shared mapping count once for all helpers.
  void* mapped = size ? ::mmap(nullptr, size, PROT_READ, MAP_SHARED, SHARED_FD, 0) : nullptr;
  if (mapped == MAP_FAILED) return {};
  ::close(SHARED_FD);
  return {static_cast<const char*>(mapped), size, true};
}

bool shared_memory_writable() {
  struct stat info {};
  if (::fstat(SHARED_FD, &info) != 0 || info.st_size == 0) return false;
  void* mapped = ::mmap(nullptr, size_t(info.st_size), PROT_READ | PROT_WRITE, MAP_SHARED, SHARED_FD, 0);
  if (mapped == MAP_FAILED) return false;
  ::munmap(mapped, size_t(info.st_size));
  return true;
}

std::FILE* parent_input() { return ::fdopen(STDIN_FILENO, "r"); }

bool send_to_parent(std::string_view bytes) { return posix::write_all(STDOUT_FILENO, bytes); }

}  // namespace quillfen::platform
