/*
 * Keeps a document in an anonymous memfd, filled by appends and then frozen by seals on its length
 * and contents. The size is counted here as appends succeed, and reading back asks for that many
 * bytes.
 */
#include "platform/shared_memory.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "platform/posix/io.h"
#include "platform/posix/native.h"

namespace quillfen::platform {

SharedMemory::SharedMemory() : native_(std::make_unique<Native>()) {
  // Without MFD_ALLOW_SEALING the kernel would refuse the seals added later.
  native_->fd = ::memfd_create("quillfen-pdf", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (native_->fd < 0) throw std::runtime_error(std::strerror(errno));
}

SharedMemory::~SharedMemory() {
  if (native_->fd >= 0) ::close(native_->fd);
}

bool SharedMemory::append(std::string_view bytes) {
  if (!posix::write_all(native_->fd, bytes)) {
    native_->error = std::strerror(errno);
    return false;
  }
  native_->size += bytes.size();
  return true;
}

void SharedMemory::seal() {
  // The helpers read a document that can no longer change under them.
  ::fcntl(native_->fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL);
}

std::uint64_t SharedMemory::size() const { return native_->size; }
const std::string& SharedMemory::error() const { return native_->error; }

// pread carries its own offset, so the descriptor's position stays put; an early end or an error
// gives the shorter string read so far.
std::string SharedMemory::contents() const {
  std::string bytes(size_t(native_->size), '\0');
  size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::pread(native_->fd, bytes.data() + got, bytes.size() - got, off_t(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += size_t(n);
  }
  bytes.resize(got);
  return bytes;
}

}  // namespace quillfen::platform
