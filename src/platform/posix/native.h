#pragma once
// What the POSIX implementations keep behind the floor's opaque types.
#include <sys/types.h>

#include <cstdint>
#include <string>

#include "platform/child_process.h"
#include "platform/shared_memory.h"

namespace quillfen::platform {

struct SharedMemory::Native {
  int fd = -1;
  std::uint64_t size = 0;
  std::string error;
};

struct ChildProcess::Native {
  pid_t pid = -1;
  int channel = -1;  // our end of the socket pair
  bool waited = false;
  ExitStatus status;
};

}  // namespace quillfen::platform
