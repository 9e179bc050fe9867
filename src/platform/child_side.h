#pragma once
// The helper's side of ChildProcess: its channel to the parent and the
// shared memory it was handed.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string_view>

namespace quillfen::platform {

// First thing in main: the helper ends with its parent, and a write to a
// closed channel or past a file-size bound fails instead of killing it.
// False when the parent is already gone.
bool prepare_child();

// A bound on this process's own private memory, where the system has one
// (POSIX; on Windows the parent's job bounds it).
void limit_own_memory(std::uint64_t bytes);

// Freed blocks of a quarter megabyte and more go back to the system at once
// rather than staying in the heap (glibc's threshold slides up to the
// largest block freed; Windows' heap returns such blocks by itself).
void return_large_blocks_at_once();

struct SharedView {
  const char* data = nullptr;
  std::size_t size = 0;
  bool valid = false;
};

// Whether the handed-over memory could be mapped for writing (it never
// should); call before map_shared_memory.
bool shared_memory_writable();

// Maps the SharedMemory the parent handed over, read-only; call once, before
// reading from the parent.
SharedView map_shared_memory();

// The channel from the parent, in binary mode.
std::FILE* parent_input();
// All of `bytes` to the parent; false when it is gone.
bool send_to_parent(std::string_view bytes);

}  // namespace quillfen::platform
