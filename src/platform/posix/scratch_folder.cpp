#include "platform/scratch_folder.h"

#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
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
  // Sized once from the start: growing by doubling would hold up to three
  // times the file for a moment (a large workbook is read back this way).
  struct stat info {};
  if (::fstat(descriptor_, &info) != 0) return false;
  bytes.resize(static_cast<size_t>(info.st_size) + 1);
  for (size_t done = 0;;) {
    if (done == bytes.size()) bytes.resize(done + (size_t(1) << 16));
    const ssize_t got = ::pread(descriptor_, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
    if (got < 0) return false;
    if (got == 0) {
      bytes.resize(done);
      return true;
    }
    done += static_cast<size_t>(got);
  }
}

}  // namespace quillfen::platform
