#pragma once
// What the Win32 implementations keep behind the floor's opaque types.
#include <windows.h>

#include <cstdint>
#include <string>

#include "platform/child_process.h"
#include "platform/shared_memory.h"

namespace quillfen::platform {

struct SharedMemory::Native {
  HANDLE mapping = nullptr;  // a section of the paging file, reserved up front
  char* view = nullptr;
  std::uint64_t size = 0;
  std::uint64_t committed = 0;
  std::string error;
};

struct ChildProcess::Native {
  HANDLE process = nullptr;
  HANDLE job = nullptr;  // kills the child when closed
  DWORD id = 0;
  HANDLE channel = INVALID_HANDLE_VALUE;  // our end of a duplex named pipe, overlapped
  // The one read kept pending on the channel, so several children can be
  // waited for at once.
  OVERLAPPED read{};
  bool read_pending = false;
  bool read_done = false;  // finished, its bytes not yet taken
  DWORD read_bytes = 0;
  bool read_ended = false;
  char buffer[4096];
  bool waited = false;
  ExitStatus status;

  // Also when the constructor gives up half-way: closing the job kills a
  // child that was started.
  ~Native() {
    if (channel != INVALID_HANDLE_VALUE) ::CloseHandle(channel);
    if (read.hEvent) ::CloseHandle(read.hEvent);
    if (process) ::CloseHandle(process);
    if (job) ::CloseHandle(job);
  }
};

}  // namespace quillfen::platform
