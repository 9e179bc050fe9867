#pragma once
// Whole writes to a descriptor: write(2) may stop short or be interrupted.
#include <cerrno>
#include <string>
#include <string_view>

#include <unistd.h>

namespace quillfen::platform::posix {

inline bool write_all(int fd, std::string_view bytes) {
  size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    written += static_cast<size_t>(n);
  }
  return true;
}

std::string errno_text(const char* what);

}  // namespace quillfen::platform::posix
