#pragma once
// Scratch space: a fresh folder that only this user can enter, and a file
// that lives in memory alone but can still be opened by name.
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace quillfen::platform {

// A new folder "<prefix><six random characters>" in the system's temporary
// folder; empty when none can be made.
std::filesystem::path make_private_folder(std::string_view prefix);

// An anonymous in-memory file with a name any library can open (Linux's
// memfd behind /proc/self/fd); null where the system has none.
class MemoryFile {
 public:
  static std::unique_ptr<MemoryFile> create(std::string_view name);
  ~MemoryFile();
  MemoryFile(const MemoryFile&) = delete;
  MemoryFile& operator=(const MemoryFile&) = delete;
  const std::string& path() const { return path_; }
  // Every byte written to it so far; false when it cannot be read.
  bool read_all(std::string& bytes) const;

 private:
  MemoryFile(int descriptor, std::string path) : descriptor_(descriptor), path_(std::move(path)) {}
  int descriptor_;
  std::string path_;
};

}  // namespace quillfen::platform
