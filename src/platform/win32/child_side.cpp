#include "platform/child_side.h"

#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include <cstdlib>
#include <string>

namespace quillfen::platform {

namespace {

struct Inherited {
  HANDLE mapping = nullptr;
  std::size_t size = 0;
  bool read = false;
};

// The header the parent sent first: "<handle> <size>\n", read byte by byte
// so that nothing after it is taken from the channel.
Inherited& inherited() {
  static Inherited found;
  if (found.read) return found;
  found.read = true;
  const HANDLE input = ::GetStdHandle(STD_INPUT_HANDLE);
  std::string line;
  for (char c = 0; line.size() < 64;) {
    DWORD got = 0;
    if (!::ReadFile(input, &c, 1, &got, nullptr) || got == 0) return found;
    if (c == '\n') break;
    line += c;
  }
  char* end = nullptr;
  const unsigned long long handle = std::strtoull(line.c_str(), &end, 10);
  if (end == line.c_str() || *end != ' ') return found;
  found.size = std::size_t(std::strtoull(end + 1, nullptr, 10));
  found.mapping = reinterpret_cast<HANDLE>(std::uintptr_t(handle));
  return found;
}

}  // namespace

// The parent's job ends this process with it; broken pipes are errors here anyway.
bool prepare_child() { return true; }

// The parent's job object holds the bound.
void limit_own_memory(std::uint64_t) {}

bool shared_memory_writable() {
  const Inherited& shared = inherited();
  if (!shared.mapping || shared.size == 0) return false;
  void* view = ::MapViewOfFile(shared.mapping, FILE_MAP_WRITE, 0, 0, shared.size);
  if (!view) return false;
  ::UnmapViewOfFile(view);
  return true;
}

void return_large_blocks_at_once() {}

SharedView map_shared_memory() {
  const Inherited& shared = inherited();
  if (!shared.mapping) return {};
  if (shared.size == 0) return {nullptr, 0, true};
  void* view = ::MapViewOfFile(shared.mapping, FILE_MAP_READ, 0, 0, shared.size);
  if (!view) return {};
  return {static_cast<const char*>(view), shared.size, true};
}

std::FILE* parent_input() {
  // Text mode would turn "\r\n" into "\n" and stop at a 0x1A byte.
  ::_setmode(::_fileno(stdin), _O_BINARY);
  return stdin;
}

bool send_to_parent(std::string_view bytes) {
  const HANDLE output = ::GetStdHandle(STD_OUTPUT_HANDLE);
  for (size_t sent = 0; sent < bytes.size();) {
    DWORD put = 0;
    if (!::WriteFile(output, bytes.data() + sent, DWORD(bytes.size() - sent), &put, nullptr) || put == 0) return false;
    sent += put;
  }
  return true;
}

}  // namespace quillfen::platform
