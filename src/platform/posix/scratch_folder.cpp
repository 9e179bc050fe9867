#include "platform/scratch_folder.h"

#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>

namespace quillfen::platform {

std::filesystem::path make_private_folder(std::string_view prefix) {
  std::error_code error;
  std::filesystem::path folder = std::filesystem::temp_directory_path(error);
  if (error) folder = "/tmp";
  std::string pattern = (folder / (std::string(prefix) + "XXXXXX")).string();
  if (!::mkdtemp(pattern.data())) return {};  // 0700
  return pattern;
}

std::unique_ptr<MemoryFile> MemoryFile::create(std::string_view name) {
  const int fd = ::memfd_create(std::string(name).c_str(), MFD_CLOEXEC);
  if (fd < 0) return nullptr;
  return std::unique_ptr<MemoryFile>(new MemoryFile(fd, "/proc/self/fd/" + std::to_string(fd)));
}

MemoryFile::~MemoryFile() { ::close(descriptor_); }

bool MemoryFile::read_all(std::string& bytes) const {
  bytes.clear();
  char buffer[1 << 16];
  for (off_t offset = 0;;) {
    const ssize_t got = ::pread(descriptor_, buffer, sizeof buffer, offset);
    if (got < 0) return false;
    if (got == 0) return true;
    bytes.append(buffer, static_cast<size_t>(got));
    offset += got;
  }
}

}  // namespace quillfen::platform
