#pragma once
// File names shared by the intake and its render workers.
#include <string>
#include <string_view>
#include <sys/types.h>

namespace quillfen {

// "student_{hash}_{index}.png": the page image's only identity.
inline std::string page_image_name(std::string_view file_hash, int index) {
  return "student_" + std::string(file_hash) + "_" + std::to_string(index) + ".png";
}

// Where a worker builds a page image before renaming it into place. Unique per
// worker process, and never "temp_…", which the sweep of another upload takes.
inline std::string partial_image_name(std::string_view file_hash, int index, pid_t worker) {
  return "." + page_image_name(file_hash, index) + "." + std::to_string(worker) + ".part";
}

}  // namespace quillfen
