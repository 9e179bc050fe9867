/*
 * Loops over write(2) and read(2) until the whole text has passed or a call fails.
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
    // A result of 0 counts as failure too, since retrying it could loop forever.
    if (n <= 0) return false;
    written += static_cast<size_t>(n);
  }
  return true;
}

std::optional<std::string> read_all(int fd, size_t limit) {
  std::string bytes;
  char chunk[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n == 0) return bytes;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    bytes.append(chunk, static_cast<size_t>(n));
    // Exactly `limit` bytes pass; the excess is noticed after a chunk is appended.
    if (bytes.size() > limit) return std::nullopt;
  }
}

}  // namespace quillfen
