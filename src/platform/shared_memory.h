#pragma once
// A document kept once in memory and handed read-only to helper processes:
// filled by appends, then sealed, after which nobody can change it.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace quillfen::platform {

class SharedMemory {
 public:
  // Throws std::runtime_error with the system's description when the memory
  // cannot be had.
  SharedMemory();
  ~SharedMemory();
  SharedMemory(const SharedMemory&) = delete;
  SharedMemory& operator=(const SharedMemory&) = delete;

  // False once memory has run out (the system's description in `error()`).
  bool append(std::string_view bytes);
  // No appends afterwards; helpers may map it from now on.
  void seal();
  std::uint64_t size() const;
  const std::string& error() const;
  // A copy of every byte appended, to check what the helpers will see.
  std::string contents() const;

  struct Native;
  const Native& native() const { return *native_; }

 private:
  std::unique_ptr<Native> native_;
};

}  // namespace quillfen::platform
