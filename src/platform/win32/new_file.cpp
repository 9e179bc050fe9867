/*
 * Writes files that must not have existed before, through a Win32 handle, and narrows a folder's
 * access list to its owner. create hands out an object only once the handle is open, so failure
 * shows as a null pointer plus an error text. After that the caller writes, may sync, and closes;
 * close invalidates the handle, after which write and sync return false.
 */
#include "platform/new_file.h"

#include <windows.h>
#include <aclapi.h>

#include <algorithm>

#include "platform/win32/wide.h"

namespace quillfen::platform {

struct NewFile::Native {
  HANDLE handle = INVALID_HANDLE_VALUE;
};

NewFile::NewFile(std::unique_ptr<Native> native) : native_(std::move(native)) {}

NewFile::~NewFile() { close(); }

std::unique_ptr<NewFile> NewFile::create(const std::filesystem::path& file, Access access, std::string& error) {
  win32::OwnerOnly owner_only;
  // Null leaves the file with the default security; owner_only gives up before anything is created
  // if its descriptor cannot be built.
  SECURITY_ATTRIBUTES* security = nullptr;
  if (access == Access::owner_only && !(security = owner_only.attributes())) {
    error = win32::last_error("파일을 만들 수 없습니다");
    return nullptr;
  }
  // CREATE_NEW fails on any name that exists; with the reparse point opened
  // as itself, a link at the name counts as existing and is never followed.
  HANDLE handle = ::CreateFileW(file.c_str(), GENERIC_WRITE, FILE_SHARE_READ, security, CREATE_NEW,
                                FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    error = win32::last_error("파일을 만들 수 없습니다");
    return nullptr;
  }
  auto native = std::make_unique<Native>();
  native->handle = handle;
  return std::unique_ptr<NewFile>(new NewFile(std::move(native)));
}

bool NewFile::write(std::string_view bytes) {
  if (native_->handle == INVALID_HANDLE_VALUE) return false;
  for (size_t written = 0; written < bytes.size();) {
    DWORD put = 0;
    // WriteFile takes a 32-bit count, so 3 GiB goes out as three chunks of at most 1 GiB.
    const DWORD chunk = DWORD(std::min<size_t>(bytes.size() - written, 1u << 30));
    if (!::WriteFile(native_->handle, bytes.data() + written, chunk, &put, nullptr) || put == 0) return false;
    written += put;
  }
  return true;
}

bool NewFile::sync() { return native_->handle != INVALID_HANDLE_VALUE && ::FlushFileBuffers(native_->handle); }

bool NewFile::close() {
  if (native_->handle == INVALID_HANDLE_VALUE) return true;
  const HANDLE handle = native_->handle;
  // Cleared before closing, so the destructor after an explicit close finds nothing left to do.
  native_->handle = INVALID_HANDLE_VALUE;
  return ::CloseHandle(handle);
}

bool restrict_folder_to_owner(const std::filesystem::path& folder) {
  win32::OwnerOnly owner_only(true);
  PACL acl = owner_only.acl();
  if (!acl) return false;
  std::wstring name = folder.wstring();
  // PROTECTED_DACL stops entries of the parent folder from being inherited alongside this list.
  return ::SetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT,
                                 DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                 acl, nullptr) == ERROR_SUCCESS;
}

}  // namespace quillfen::platform
