#include "platform/new_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/posix/io.h"

namespace quillfen::platform {

struct NewFile::Native {
  int fd = -1;
};

NewFile::NewFile(std::unique_ptr<Native> native) : native_(std::move(native)) {}

NewFile::~NewFile() { close(); }

std::unique_ptr<NewFile> NewFile::create(const std::filesystem::path& file, Access access, std::string& error) {
  // O_EXCL also refuses a link at the name, dangling or not; O_NOFOLLOW says so twice.
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                        access == Access::owner_only ? 0600 : 0644);
  if (fd < 0) {
    error = posix::errno_text("파일을 만들 수 없습니다");
    return nullptr;
  }
  auto native = std::make_unique<Native>();
  native->fd = fd;
  return std::unique_ptr<NewFile>(new NewFile(std::move(native)));
}

bool NewFile::write(std::string_view bytes) { return native_->fd >= 0 && posix::write_all(native_->fd, bytes); }

bool NewFile::sync() { return native_->fd >= 0 && ::fsync(native_->fd) == 0; }

bool NewFile::close() {
  if (native_->fd < 0) return true;
  const int fd = native_->fd;
  native_->fd = -1;
  return ::close(fd) == 0;
}

bool restrict_folder_to_owner(const std::filesystem::path& folder) { return ::chmod(folder.c_str(), 0700) == 0; }

}  // namespace quillfen::platform
