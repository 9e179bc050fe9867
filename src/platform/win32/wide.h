#pragma once
// UTF-8 ⇄ UTF-16 and the system's error texts, for the Win32 implementations.
#include <windows.h>

#include <string>
#include <string_view>

namespace quillfen::platform::win32 {

inline std::wstring wide(std::string_view text) {
  if (text.empty()) return {};
  const int length = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), int(text.size()), nullptr, 0);
  std::wstring out(size_t(length), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), int(text.size()), out.data(), length);
  return out;
}

inline std::string narrow(std::wstring_view text) {
  if (text.empty()) return {};
  const int length = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), int(text.size()), nullptr, 0, nullptr, nullptr);
  std::string out(size_t(length), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), int(text.size()), out.data(), length, nullptr, nullptr);
  return out;
}

inline std::string error_text(DWORD code) {
  wchar_t* message = nullptr;
  const DWORD length = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
      reinterpret_cast<wchar_t*>(&message), 0, nullptr);
  std::string text = length ? narrow(std::wstring_view(message, length)) : "error " + std::to_string(code);
  if (message) ::LocalFree(message);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  return text;
}

inline std::string last_error(const char* what) { return std::string(what) + ": " + error_text(::GetLastError()); }

// A security descriptor whose DACL grants the current user alone, and
// inherits nothing from the folder: the Windows form of mode 0600 / 0700.
class OwnerOnly {
 public:
  // For a folder, the entry is inherited by everything made inside it.
  explicit OwnerOnly(bool inherited_by_contents = false);
  ~OwnerOnly();
  OwnerOnly(const OwnerOnly&) = delete;
  OwnerOnly& operator=(const OwnerOnly&) = delete;
  // Null when the descriptor could not be built; callers then refuse.
  SECURITY_ATTRIBUTES* attributes() { return ok_ ? &attributes_ : nullptr; }
  PACL acl() { return ok_ ? reinterpret_cast<PACL>(acl_.data()) : nullptr; }

 private:
  bool ok_ = false;
  SECURITY_ATTRIBUTES attributes_{};
  SECURITY_DESCRIPTOR descriptor_{};
  std::string token_user_;
  std::string acl_;
};

}  // namespace quillfen::platform::win32
