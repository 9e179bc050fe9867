#include "platform/durable_file.h"

#include <windows.h>

#include <cwctype>
#include <chrono>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "platform/random.h"
#include "platform/win32/wide.h"

namespace quillfen::platform {
namespace fs = std::filesystem;
using win32::last_error;

namespace win32 {

OwnerOnly::OwnerOnly(bool inherited_by_contents) {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return;
  DWORD needed = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &needed);
  token_user_.resize(needed);
  const bool have_user = needed && ::GetTokenInformation(token, TokenUser, token_user_.data(), needed, &needed);
  ::CloseHandle(token);
  if (!have_user) return;
  PSID sid = reinterpret_cast<TOKEN_USER*>(token_user_.data())->User.Sid;
  acl_.resize(sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + ::GetLengthSid(sid));
  auto* acl = reinterpret_cast<ACL*>(acl_.data());
  ok_ = ::InitializeAcl(acl, DWORD(acl_.size()), ACL_REVISION) &&
        ::AddAccessAllowedAceEx(acl, ACL_REVISION,
                                 inherited_by_contents ? OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE : 0,
                                 FILE_ALL_ACCESS, sid) &&
        ::InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION) &&
        ::SetSecurityDescriptorDacl(&descriptor_, TRUE, acl, FALSE) &&
        ::SetSecurityDescriptorControl(&descriptor_, SE_DACL_PROTECTED, SE_DACL_PROTECTED);
  attributes_.nLength = sizeof attributes_;
  attributes_.lpSecurityDescriptor = &descriptor_;
  attributes_.bInheritHandle = FALSE;
}

OwnerOnly::~OwnerOnly() = default;

}  // namespace win32

namespace {

// A file this program reads is one it may be replacing: no Windows rename
// replaces a file while it is open (save Windows 10's POSIX-style rename on
// NTFS), so our own reads and replaces of one path take turns. Other
// programs' readers are waited out by the retries of move_into_place.
std::shared_mutex& turns_for(const fs::path& file) {
  static std::shared_mutex stripes[64];
  std::error_code ec;
  std::wstring key = fs::absolute(file, ec).lexically_normal().wstring();
  for (wchar_t& c : key) c = wchar_t(::towlower(c));
  return stripes[std::hash<std::wstring>{}(key) % 64];
}

}  // namespace

namespace {

// Reads `handle` to its end into `result`, and closes it; too_large as soon
// as more than `limit` bytes have come.
ReadResult& read_to_end(HANDLE handle, std::uint64_t limit, ReadResult& result) {
  char chunk[1 << 16];
  for (;;) {
    DWORD got = 0;
    if (!::ReadFile(handle, chunk, sizeof chunk, &got, nullptr)) {
      result.error = last_error("파일을 읽을 수 없습니다");
      result.bytes.clear();
      ::CloseHandle(handle);
      return result;
    }
    if (got == 0) break;
    result.bytes.append(chunk, got);
    if (result.bytes.size() > limit) {
      ::CloseHandle(handle);
      result.bytes.clear();
      result.status = ReadStatus::too_large;
      result.error = "파일이 너무 큽니다";
      return result;
    }
  }
  ::CloseHandle(handle);
  result.status = ReadStatus::ok;
  return result;
}

// Shared delete access: a replace of the file never waits for our read.
HANDLE open_for_reading(const fs::path& file, DWORD flags, ReadResult& result) {
  HANDLE handle = ::CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | flags, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    const DWORD code = ::GetLastError();
    result.status = code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND ? ReadStatus::not_found
                                                                                 : ReadStatus::failed;
    result.error = std::string("파일을 열 수 없습니다: ") + win32::error_text(code);
  }
  return handle;
}

}  // namespace

ReadResult read_whole_file(const fs::path& file) {
  ReadResult result;
  std::shared_lock turn(turns_for(file));
  HANDLE handle = open_for_reading(file, 0, result);
  if (handle == INVALID_HANDLE_VALUE) return result;
  return read_to_end(handle, UINT64_MAX, result);
}

ReadResult read_whole_file(const fs::path& file, const ReadBounds& bounds) {
  ReadResult result;
  std::shared_lock turn(turns_for(file));
  // Backup semantics open a folder too, so that it is told apart below;
  // opening the reparse point itself is Windows' form of O_NOFOLLOW.
  HANDLE handle = open_for_reading(
      file, FILE_FLAG_BACKUP_SEMANTICS | (bounds.follow_links ? 0 : FILE_FLAG_OPEN_REPARSE_POINT), result);
  if (handle == INVALID_HANDLE_VALUE) return result;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(handle, &info)) {
    result.error = last_error("파일을 읽을 수 없습니다");
  } else if (!bounds.follow_links && (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    result.status = ReadStatus::link;
    result.error = "파일이 링크입니다";
  } else if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) || ::GetFileType(handle) != FILE_TYPE_DISK) {
    result.status = ReadStatus::not_regular;
    result.error = "보통 파일이 아닙니다";
  } else if (((std::uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow) > bounds.max_bytes) {
    result.status = ReadStatus::too_large;
    result.error = "파일이 너무 큽니다";
  } else {
    return read_to_end(handle, bounds.max_bytes, result);
  }
  ::CloseHandle(handle);
  return result;
}

namespace {

std::string random_suffix() {
  static constexpr char LETTERS[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char bytes[6];
  if (!fill_random(bytes, sizeof bytes)) return {};
  std::string suffix;
  for (unsigned char byte : bytes) suffix += LETTERS[byte % 62];
  return suffix;
}

bool transient(DWORD code) {
  return code == ERROR_SHARING_VIOLATION || code == ERROR_ACCESS_DENIED || code == ERROR_LOCK_VIOLATION;
}

// A virus scanner or the indexer may hold the target open for a moment: the
// move is retried for about a second before it counts as failed.
bool move_into_place(const fs::path& from, const fs::path& to, bool replace, DWORD& code) {
  const DWORD flags = MOVEFILE_WRITE_THROUGH | (replace ? MOVEFILE_REPLACE_EXISTING : 0);
  auto pause = std::chrono::milliseconds(10);
  for (int attempt = 0;; ++attempt) {
    if (::MoveFileExW(from.c_str(), to.c_str(), flags)) return true;
    code = ::GetLastError();
    if (!transient(code) || attempt == 8) return false;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(250));
  }
}

// Windows 10's own atomic replace: the name moves even while readers that
// share delete access hold the old file open, as a POSIX rename does.
bool replace_by_handle(HANDLE file, const fs::path& to) {
  const std::wstring name = fs::absolute(to).wstring();
  std::vector<char> bytes(sizeof(FILE_RENAME_INFO) + name.size() * sizeof(wchar_t));
  auto* info = reinterpret_cast<FILE_RENAME_INFO*>(bytes.data());
  info->Flags = FILE_RENAME_FLAG_REPLACE_IF_EXISTS | FILE_RENAME_FLAG_POSIX_SEMANTICS;
  info->RootDirectory = nullptr;
  info->FileNameLength = DWORD(name.size() * sizeof(wchar_t));
  std::memcpy(info->FileName, name.data(), info->FileNameLength);
  // FileRenameInfoEx, which this compiler's headers hide behind a later version.
  constexpr auto RENAME_INFO_EX = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);
  return ::SetFileInformationByHandle(file, RENAME_INFO_EX, info, DWORD(bytes.size()));
}

}  // namespace

WriteResult write_file_durably(const fs::path& target, std::string_view bytes, const WriteOptions& options) {
  WriteResult result;
  const fs::path folder = target.parent_path().empty() ? fs::path(".") : target.parent_path();
  win32::OwnerOnly owner_only;
  SECURITY_ATTRIBUTES* security = nullptr;
  if (options.access == Access::owner_only) {
    security = owner_only.attributes();
    if (!security) {
      result.error = last_error("임시 파일을 만들 수 없습니다");
      return result;
    }
  }
  fs::path temporary;
  HANDLE handle = INVALID_HANDLE_VALUE;
  for (int attempt = 0; attempt < 100 && handle == INVALID_HANDLE_VALUE; ++attempt) {
    const bool random_name = options.temporary_name.empty();
    std::u8string name;
    if (random_name) {
      const std::string text = "." + std::string(reinterpret_cast<const char*>(target.filename().u8string().c_str())) +
                               "." + random_suffix();
      name.assign(text.begin(), text.end());
    } else {
      name.assign(options.temporary_name.begin(), options.temporary_name.end());
    }
    temporary = folder / fs::path(name);
    handle = ::CreateFileW(temporary.c_str(), GENERIC_WRITE | DELETE, 0, security, random_name ? CREATE_NEW : CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE && !(random_name && ::GetLastError() == ERROR_FILE_EXISTS)) break;
  }
  if (handle == INVALID_HANDLE_VALUE) {
    result.error = last_error("임시 파일을 만들 수 없습니다");
    return result;
  }
  auto fail = [&](const std::string& error) {
    result.error = error;
    if (handle != INVALID_HANDLE_VALUE) ::CloseHandle(handle);
    ::DeleteFileW(temporary.c_str());
    return result;
  };
  for (size_t written = 0; written < bytes.size();) {
    DWORD put = 0;
    const DWORD chunk = DWORD(std::min<size_t>(bytes.size() - written, 1u << 30));
    if (!::WriteFile(handle, bytes.data() + written, chunk, &put, nullptr) || put == 0) return fail(last_error("쓰기 실패"));
    written += put;
  }
  if (!::FlushFileBuffers(handle)) return fail(last_error("fsync 실패"));
  std::unique_lock turn(turns_for(target));
  const bool replaced = options.placement == Placement::replace && replace_by_handle(handle, target);
  const HANDLE closing = handle;
  handle = INVALID_HANDLE_VALUE;
  if (!::CloseHandle(closing)) return fail(last_error("닫기 실패"));
  if (replaced) {
    result.written = true;
    return result;
  }
  // Older systems, and a target held without shared delete access: the
  // classic move, retried while the holder lets go.
  DWORD code = 0;
  if (!move_into_place(temporary, target, options.placement == Placement::replace, code)) {
    if (options.placement == Placement::keep_existing && (code == ERROR_ALREADY_EXISTS || code == ERROR_FILE_EXISTS)) {
      ::DeleteFileW(temporary.c_str());
      result.kept_existing = true;
      result.written = true;
      return result;
    }
    return fail(std::string("이름 바꾸기 실패: ") + win32::error_text(code));
  }
  // MOVEFILE_WRITE_THROUGH has put the folder's entry on the device already.
  result.written = true;
  return result;
}

}  // namespace quillfen::platform
