/*
 * Answers questions about the running process and its machine through Win32 calls, and supplies
 * random bytes and private temporary folders. Failing system calls show in the return value, as
 * zero, false or an empty path. The functions mostly stand alone; make_private_folder draws on
 * fill_random for its names and on OwnerOnly for the access rights.
 */
#include "platform/process.h"

#include <windows.h>
#include <bcrypt.h>

#include <algorithm>
#include <ctime>
#include <thread>
#include <vector>

#include "platform/executable.h"
#include "platform/local_time.h"
#include "platform/random.h"
#include "platform/scratch_folder.h"
#include "platform/win32/wide.h"

namespace quillfen::platform {

ProcessId current_process_id() { return ProcessId(::GetCurrentProcessId()); }

bool running_as_root() { return false; }

// Counts the processors this process may run on; a failed call or a zero mask falls back to the
// hardware count, and at least 1 is returned.
int usable_cores() {
  DWORD_PTR process_mask = 0, system_mask = 0;
  if (::GetProcessAffinityMask(::GetCurrentProcess(), &process_mask, &system_mask) && process_mask) {
    int count = 0;
    // Each step clears the lowest set bit: 1011 becomes 1010, 1000, then 0, giving 3.
    for (; process_mask; process_mask &= process_mask - 1) ++count;
    return count;
  }
  return int(std::max(1u, std::thread::hardware_concurrency()));
}

std::size_t raise_open_file_limit() { return std::size_t{1} << 20; }

std::size_t physical_memory_bytes() {
  MEMORYSTATUSEX status{};
  status.dwLength = sizeof status;
  return ::GlobalMemoryStatusEx(&status) ? std::size_t(status.ullTotalPhys) : 0;
}

// True only on proof: a process that exists but may not be opened fails with another error and
// counts as still there.
bool process_gone(ProcessId id) {
  if (id <= 0) return false;
  HANDLE process = ::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, DWORD(id));
  if (!process) return ::GetLastError() == ERROR_INVALID_PARAMETER;  // no such process
  // A process that has ended but whose handle someone holds is gone too.
  const bool ended = ::WaitForSingleObject(process, 0) == WAIT_OBJECT_0;
  ::CloseHandle(process);
  return ended;
}

std::filesystem::path executable_path() {
  std::vector<wchar_t> buffer(MAX_PATH);
  for (;;) {
    const DWORD length = ::GetModuleFileNameW(nullptr, buffer.data(), DWORD(buffer.size()));
    if (length == 0) return {};
    // A length equal to the buffer size means the path was cut off, so the buffer doubles from 260
    // until it has reached 32768 or more.
    if (length < buffer.size()) return std::filesystem::path(std::wstring(buffer.data(), length));
    if (buffer.size() >= 32768) return {};
    buffer.resize(buffer.size() * 2);
  }
}

bool is_executable_file(const std::filesystem::path& file) {
  std::error_code ec;
  return std::filesystem::is_regular_file(file, ec);
}

bool fill_random(void* bytes, std::size_t size) {
  return BCRYPT_SUCCESS(::BCryptGenRandom(nullptr, static_cast<PUCHAR>(bytes), ULONG(size),
                                          BCRYPT_USE_SYSTEM_PREFERRED_RNG));
}

std::tm local_time(std::time_t moment) {
  std::tm parts{};
  ::localtime_s(&parts, &moment);
  return parts;
}

std::filesystem::path make_private_folder(std::string_view prefix) {
  std::error_code error;
  const std::filesystem::path folder = std::filesystem::temp_directory_path(error);
  if (error) return {};
  win32::OwnerOnly owner_only;
  if (!owner_only.attributes()) return {};
  static constexpr char LETTERS[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  // Only a name collision earns another try; other errors end the search at once.
  for (int attempt = 0; attempt < 100; ++attempt) {
    unsigned char bytes[6];
    if (!fill_random(bytes, sizeof bytes)) return {};
    std::string name(prefix);
    // A byte of 200 gives 200 % 62 = 14, the letter O; 62 leaves out the terminating zero.
    for (unsigned char byte : bytes) name += LETTERS[byte % 62];
    const std::filesystem::path candidate = folder / std::filesystem::path(win32::wide(name));
    if (::CreateDirectoryW(candidate.c_str(), owner_only.attributes())) return candidate;
    if (::GetLastError() != ERROR_ALREADY_EXISTS) return {};
  }
  return {};
}

// Windows has no file that lives in memory alone and opens by name.
std::unique_ptr<MemoryFile> MemoryFile::create(std::string_view) { return nullptr; }
MemoryFile::~MemoryFile() = default;
bool MemoryFile::read_all(std::string&) const { return false; }

}  // namespace quillfen::platform
