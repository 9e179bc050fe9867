#pragma once
// Helpers shared by every test, on every system: real temporary folders,
// files and captured log lines.
#include <filesystem>
#include <string>
#include <vector>

namespace quillfen::testing {

// A fresh folder in the system's temporary folder, removed with everything
// in it on destruction. Names below it are UTF-8.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const;

 private:
  std::filesystem::path path_;
};

std::string read_file(const std::filesystem::path& file);
void write_file(const std::filesystem::path& file, const std::string& bytes);
std::vector<std::string> list_names(const std::filesystem::path& folder);

// Collects log lines while alive (one capture at a time).
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  std::vector<std::string> lines() const;
  bool contains(const std::string& fragment) const;
};

// The repository root, from the environment ctest sets, else the build's.
std::filesystem::path source_dir();
std::filesystem::path build_dir();

}  // namespace quillfen::testing
