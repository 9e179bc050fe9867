#pragma once
// Helper processes, each with one two-way channel to its parent (its
// standard input and output), an optional read-only view of a SharedMemory,
// and no way to outlive the program: killed when their object goes, and
// when the program ends however it ends.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.h"
#include "platform/shared_memory.h"

namespace quillfen::platform {

struct ExitStatus {
  bool signalled = false;  // ended by a signal (POSIX); `code` is the signal then
  int code = 0;
};

struct ChildOptions {
  std::filesystem::path program;
  std::vector<std::string> arguments;  // after the program's own name, UTF-8
  const SharedMemory* shared = nullptr;  // sealed; readable by the child, never writable
  // Windows: the bound of the child's job on its memory. A POSIX child bounds
  // itself (limit_own_memory), as setting it from outside would race its start.
  std::uint64_t memory_limit = 0;
};

class ChildProcess {
 public:
  // Throws std::runtime_error with the system's description when the child
  // cannot be started.
  explicit ChildProcess(const ChildOptions& options);
  // Kills the child if it still runs and waits for it.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  ProcessId id() const;
  // All of `bytes`, or false when the child is gone (never a signal for it).
  bool send(std::string_view bytes);
  // Up to `size` bytes that have arrived (waiting for some when none has);
  // 0 when the child closed its end, negative on a failure.
  long receive(char* buffer, std::size_t size);
  // A bound on the bytes the child may write to any one file, where the
  // system has one (POSIX); false where it has none or refuses.
  bool limit_file_size(std::uint64_t bytes);
  void kill();
  ExitStatus wait();  // once; later calls return the same status
  bool waited() const;

  struct Native;
  Native& native() { return *native_; }

 private:
  std::unique_ptr<Native> native_;
};

// Waits until some of `children` have bytes to receive or have closed their
// end, at most `timeout`. `ready[i]` tells which; the number ready, 0 on
// timeout, negative on a failure.
int wait_for_input(std::span<ChildProcess* const> children, std::chrono::milliseconds timeout,
                   std::vector<bool>& ready);

}  // namespace quillfen::platform
