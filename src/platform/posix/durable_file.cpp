#include "platform/durable_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/posix/io.h"

namespace quillfen::platform {
namespace fs = std::filesystem;

namespace posix {
std::string errno_text(const char* what) { return std::string(what) + ": " + std::strerror(errno); }
}  // namespace posix

using posix::errno_text;

namespace {

// Reads `fd` to its end into `result`, and closes it; too_large as soon as
// more than `limit` bytes have come.
ReadResult& read_to_end(int fd, std::uint64_t limit, ReadResult& result) {
  char chunk[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      result.error = errno_text("파일을 읽을 수 없습니다");
      ::close(fd);
      result.bytes.clear();
      return result;
    }
    result.bytes.append(chunk, static_cast<size_t>(n));
    if (result.bytes.size() > limit) {
      ::close(fd);
      result.bytes.clear();
      result.status = ReadStatus::too_large;
      result.error = "파일이 너무 큽니다";
      return result;
    }
  }
  ::close(fd);
  result.status = ReadStatus::ok;
  return result;
}

ReadResult open_failure(int code) {
  ReadResult result;
  result.status = code == ENOENT ? ReadStatus::not_found : ReadStatus::failed;
  result.error = errno_text("파일을 열 수 없습니다");
  return result;
}

}  // namespace

ReadResult read_whole_file(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return open_failure(errno);
  ReadResult result;
  return read_to_end(fd, UINT64_MAX, result);
}

ReadResult read_whole_file(const fs::path& file, const ReadBounds& bounds) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | (bounds.follow_links ? 0 : O_NOFOLLOW));
  if (fd < 0) {
    const int code = errno;
    ReadResult result = open_failure(code);
    // O_NOFOLLOW's only refusal.
    if (code == ELOOP && !bounds.follow_links) result.status = ReadStatus::link;
    return result;
  }
  ReadResult result;
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    result.error = errno_text("파일을 읽을 수 없습니다");
  } else if (!S_ISREG(info.st_mode)) {
    result.status = ReadStatus::not_regular;
    result.error = "보통 파일이 아닙니다";
  } else if (static_cast<std::uint64_t>(info.st_size) > bounds.max_bytes) {
    result.status = ReadStatus::too_large;
    result.error = "파일이 너무 큽니다";
  } else {
    return read_to_end(fd, bounds.max_bytes, result);
  }
  ::close(fd);
  return result;
}

namespace {

// Moves `from` to `to` unless something stands there already; EEXIST then.
int rename_no_replace(const char* from, const char* to) {
  if (::syscall(SYS_renameat2, AT_FDCWD, from, AT_FDCWD, to, 1 /* RENAME_NOREPLACE */) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return -1;
  // A file system without renameat2: the content is the same either way.
  return ::rename(from, to);
}

std::string sync_folder(const fs::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  std::string error;
  if (fd < 0 || ::fsync(fd) != 0) error = std::strerror(errno);
  if (fd >= 0) ::close(fd);
  return error;
}

}  // namespace

WriteResult write_file_durably(const fs::path& target, std::string_view bytes, const WriteOptions& options) {
  WriteResult result;
  const fs::path folder = target.parent_path().empty() ? fs::path(".") : target.parent_path();
  const bool random_name = options.temporary_name.empty();
  std::string temporary = (folder / (random_name ? "." + target.filename().string() + ".XXXXXX"
                                                 : options.temporary_name)).string();
  int fd;
  if (random_name) {
    fd = ::mkstemp(temporary.data());  // creates the file 0600
    if (fd >= 0 && options.access == Access::shared) ::fchmod(fd, 0644);
  } else {
    fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC,
                options.access == Access::owner_only ? 0600 : 0644);
  }
  if (fd < 0) {
    result.error = errno_text("임시 파일을 만들 수 없습니다");
    return result;
  }
  auto fail = [&](const char* what) {
    result.error = errno_text(what);
    if (fd >= 0) ::close(fd);
    ::unlink(temporary.c_str());
    return result;
  };
  if (!posix::write_all(fd, bytes)) return fail("쓰기 실패");
  if ((random_name ? ::fsync(fd) : ::fdatasync(fd)) != 0) return fail("fsync 실패");
  const int closing = fd;
  fd = -1;
  if (::close(closing) != 0) return fail("닫기 실패");
  if (options.placement == Placement::replace) {
    if (::rename(temporary.c_str(), target.c_str()) != 0) return fail("이름 바꾸기 실패");
  } else if (rename_no_replace(temporary.c_str(), target.c_str()) != 0) {
    if (errno != EEXIST) return fail("이름 바꾸기 실패");
    ::unlink(temporary.c_str());
    result.kept_existing = true;
  }
  result.written = true;
  if (options.sync_folder) result.folder_sync_error = sync_folder(folder);
  return result;
}

}  // namespace quillfen::platform
