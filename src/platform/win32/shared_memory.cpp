/*
 * Keeps one growing byte buffer in a pagefile-backed section whose full address range is reserved
 * at construction. append commits further pages as needed, then copies behind the bytes already
 * there, so the view never moves. It keeps size <= committed <= RESERVED_BYTES, and a refused
 * append leaves size and contents as they were while storing the error text.
 */
#include "platform/shared_memory.h"

#include <windows.h>

#include <cstring>
#include <stdexcept>

#include "platform/win32/native.h"
#include "platform/win32/wide.h"

namespace quillfen::platform {

namespace {
// Address space reserved for one document; pages are committed (and count
// against memory) only as bytes arrive.
constexpr std::uint64_t RESERVED_BYTES = std::uint64_t(4) << 30;
constexpr std::uint64_t COMMIT_STEP = std::uint64_t(1) << 20;
}  // namespace

SharedMemory::SharedMemory() : native_(std::make_unique<Native>()) {
  // The size is passed in two halves: 4 GiB gives 1 in the high word and 0 in the low one.
  native_->mapping = ::CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE | SEC_RESERVE,
                                          DWORD(RESERVED_BYTES >> 32), DWORD(RESERVED_BYTES), nullptr);
  if (!native_->mapping) throw std::runtime_error(win32::error_text(::GetLastError()));
  native_->view = static_cast<char*>(::MapViewOfFile(native_->mapping, FILE_MAP_WRITE, 0, 0, 0));
  if (!native_->view) {
    // Read before CloseHandle can change it; the handle is closed here because ~SharedMemory does
    // not run when its constructor throws.
    const std::string error = win32::error_text(::GetLastError());
    ::CloseHandle(native_->mapping);
    throw std::runtime_error(error);
  }
}

SharedMemory::~SharedMemory() {
  if (native_->view) ::UnmapViewOfFile(native_->view);
  if (native_->mapping) ::CloseHandle(native_->mapping);
}

bool SharedMemory::append(std::string_view bytes) {
  const std::uint64_t end = native_->size + bytes.size();
  if (end > RESERVED_BYTES) {
    native_->error = win32::error_text(ERROR_NOT_ENOUGH_MEMORY);
    return false;
  }
  if (end > native_->committed) {
    // Rounds up to whole steps: an end of 1,500,000 commits up to 2,097,152, so small appends
    // rarely reach VirtualAlloc.
    const std::uint64_t wanted = std::min(RESERVED_BYTES, (end + COMMIT_STEP - 1) / COMMIT_STEP * COMMIT_STEP);
    if (!::VirtualAlloc(native_->view + native_->committed, size_t(wanted - native_->committed), MEM_COMMIT,
                        PAGE_READWRITE)) {
      native_->error = win32::error_text(::GetLastError());
      return false;
    }
    native_->committed = wanted;
  }
  std::memcpy(native_->view + native_->size, bytes.data(), bytes.size());
  native_->size = end;
  return true;
}

// Helpers only ever get a handle that can map for reading: the seal.
void SharedMemory::seal() {}

std::uint64_t SharedMemory::size() const { return native_->size; }
const std::string& SharedMemory::error() const { return native_->error; }

std::string SharedMemory::contents() const { return std::string(native_->view, size_t(native_->size)); }

}  // namespace quillfen::platform
