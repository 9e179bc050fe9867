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

// The folder of the upload folder that holds each page's small preview.
inline constexpr const char* THUMBNAIL_FOLDER = "thumbs";

// "student_{hash}_{index}.jpg" in THUMBNAIL_FOLDER: the page image, 240 px wide.
inline std::string thumbnail_name(std::string_view file_hash, int index) {
  return "student_" + std::string(file_hash) + "_" + std::to_string(index) + ".jpg";
}

// Beside the page images: which document (full digest, page count) owns the
// names of `file_hash`, so that a second document sharing its first 32 bits
// is never answered with the first one's pages.
inline std::string document_record_name(std::string_view file_hash) {
  return "document_" + std::string(file_hash) + ".json";
}

// Where a file named `final_name` is built before it is renamed into place, in
// the same folder. Unique per writing process, and never "temp_…", which the
// sweep of another upload takes.
inline std::string partial_name(std::string_view final_name, pid_t writer) {
  return "." + std::string(final_name) + "." + std::to_string(writer) + ".part";
}

inline std::string partial_image_name(std::string_view file_hash, int index, pid_t worker) {
  return partial_name(page_image_name(file_hash, index), worker);
}

}  // namespace quillfen
