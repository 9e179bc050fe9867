#pragma once
// The temporary answer images of grading requests still running. The upload
// folder's sweep consults it, so it never deletes a file a request still needs.
#include <filesystem>

namespace quillfen {

class InFlightFiles {
 public:
  static InFlightFiles& instance();

  void add(const std::filesystem::path& file);
  void remove(const std::filesystem::path& file);
  bool contains(const std::filesystem::path& file) const;

 private:
  InFlightFiles() = default;
};

// Registers a file for the guard's lifetime.
class InFlightFile {
 public:
  explicit InFlightFile(std::filesystem::path file) : file_(std::move(file)) { InFlightFiles::instance().add(file_); }
  ~InFlightFile() { InFlightFiles::instance().remove(file_); }
  InFlightFile(const InFlightFile&) = delete;
  InFlightFile& operator=(const InFlightFile&) = delete;
  const std::filesystem::path& path() const { return file_; }

 private:
  std::filesystem::path file_;
};

}  // namespace quillfen
