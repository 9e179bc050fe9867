#pragma once
// Files and folders that must be the program's own: a file created only
// where nothing stood (neither a file nor a link that could redirect the
// write), and a folder closed to every other user.
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "platform/durable_file.h"

namespace quillfen::platform {

class NewFile {
 public:
  // Null, with the system's description in `error`, when anything stands at
  // `file` already (a link included, dangling or not) or it cannot be made.
  static std::unique_ptr<NewFile> create(const std::filesystem::path& file, Access access, std::string& error);
  ~NewFile();
  NewFile(const NewFile&) = delete;
  NewFile& operator=(const NewFile&) = delete;

  // Every byte, or false.
  bool write(std::string_view bytes);
  // Forces what was written to the device.
  bool sync();
  // False when the system reports a late write failure; the file stays.
  bool close();

  struct Native;

 private:
  explicit NewFile(std::unique_ptr<Native> native);
  std::unique_ptr<Native> native_;
};

// Closes an existing folder to everyone but the user: mode 0700, or on
// Windows a protected DACL for the user's own SID that everything made in
// the folder inherits.
bool restrict_folder_to_owner(const std::filesystem::path& folder);

}  // namespace quillfen::platform
