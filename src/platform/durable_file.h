#pragma once
// Whole files, read and written so that a reader never sees half of one:
// written under a temporary name in the target's folder, flushed to the
// device, then moved into place. Always binary.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace quillfen::platform {

enum class ReadStatus {
  ok,
  not_found,
  failed,
  // Only from a bounded read:
  link,         // the name itself is a link, and links are not followed
  not_regular,  // a folder, device or pipe
  too_large,    // more than the bound
};

struct ReadResult {
  ReadStatus status = ReadStatus::failed;
  std::string bytes;
  std::string error;  // the system's description when not ok
};

// Every byte of `file`. Our own reads never keep a replace of the file from
// going through (on Windows they share delete access).
ReadResult read_whole_file(const std::filesystem::path& file);

struct ReadBounds {
  std::uint64_t max_bytes = 0;
  bool follow_links = true;
};

// Every byte of `file` when it is a regular file of at most `max_bytes`: a
// larger one is refused by its size before a byte is read, and the read
// stops as soon as it passes the bound (the file may be growing).
ReadResult read_whole_file(const std::filesystem::path& file, const ReadBounds& bounds);

enum class Placement {
  replace,        // the new content takes the place of an existing file
  keep_existing,  // an existing file wins; the new content is dropped
};

enum class Access {
  shared,      // readable by others (0644)
  owner_only,  // the user alone (0600; on Windows a protected DACL for the user's SID)
};

struct WriteOptions {
  Placement placement = Placement::replace;
  Access access = Access::shared;
  // The temporary's name in the target's folder. Empty: "." + the target's
  // name + "." + six random letters and digits, created exclusively.
  std::string temporary_name;
  // Also forces the folder's entry to the device, so that a power loss
  // cannot bring the old file back after the move.
  bool sync_folder = false;
};

struct WriteResult {
  bool written = false;  // the target now holds the new bytes (or kept its own under keep_existing)
  bool kept_existing = false;
  std::string error;              // when not written: what failed, then the system's description
  std::string folder_sync_error;  // written, but the folder's entry may not have reached the device
};

// On failure the target keeps its old content and no temporary is left.
WriteResult write_file_durably(const std::filesystem::path& target, std::string_view bytes,
                               const WriteOptions& options = {});

// Whether `name` is one of write_file_durably's random temporaries of `target_name`.
bool is_random_temporary_of(std::string_view name, std::string_view target_name);

}  // namespace quillfen::platform
