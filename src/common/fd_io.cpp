/*
 * Loops over write(2), moving past the bytes taken each time; on false, part of the data may
 * already be written.
 */
#include "common/fd_io.h"

#include <unistd.h>

#include <cerrno>

namespace quillfen {

bool write_all(int fd, std::string_view bytes) {
  size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    written += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace quillfen
