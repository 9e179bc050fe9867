#pragma once
// The exam file: one zip holding "manifest.json" (every other entry's name,
// size and SHA-256), "exam.json" (the stored exam document) and the page
// images with their previews under "pages/" and "thumbs/". Reading treats the
// file as hostile: every check that can be made on the directory is made
// before a byte is extracted, and nothing outside the staging folder is
// written.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "services/exam_library/outcome.h"

namespace quillfen {

struct ExamFileLimits {
  uint64_t max_entries = 2 + 2 * 5000;  // the two documents, a page and its preview for 5,000 pages
  uint64_t max_manifest_bytes = 4u << 20;
  uint64_t max_document_bytes = 256u << 20;
  uint64_t max_image_bytes = 64u << 20;
  uint64_t max_total_bytes = uint64_t{8} << 30;
  // Declared size over stored size: scans and documents stay far below
  // this; a bomb of repeated bytes goes far above.
  uint64_t max_ratio = 1000;
};

inline constexpr const char* EXAM_FILE_MANIFEST = "manifest.json";
inline constexpr const char* EXAM_FILE_DOCUMENT = "exam.json";
inline constexpr const char* EXAM_FILE_FORMAT = "quillfen-exam-file";

struct ExportedFile {
  uint64_t images = 0;                  // page images and previews written
  std::vector<std::string> missing;     // page images the upload folder no longer holds
};

// Writes the exam file of `document` (its "session" names the page images,
// taken from `upload_folder`) to `out_file`, replacing it.
Outcome<ExportedFile> write_exam_file(const Json& document, const std::filesystem::path& upload_folder,
                                      const std::filesystem::path& out_file);

struct ReadExamFile {
  Json document;
  // Names relative to the upload folder ("student_…png", "thumbs/student_…jpg")
  // of the images now in the staging folder, under the same relative names.
  std::vector<std::string> images;
};

// Checks the whole file and reads its document. With a `staging` folder (it
// must exist and be empty), the checked images are written there; without
// one they are checked and dropped. A refusal leaves `staging` as it was
// found, and says why in Korean.
Outcome<ReadExamFile> read_exam_file(const std::filesystem::path& zip_file, const std::filesystem::path& staging,
                                     const ExamFileLimits& limits = {});

// Whether `bytes` hold a whole PNG (signature, IHDR first, every chunk's CRC
// right, IDAT, IEND last) or a whole baseline/progressive JPEG.
bool is_png_image(std::string_view bytes);
bool is_jpeg_image(std::string_view bytes);

// "student_" + 8 hex + "_" + index + ".png": the only page image names an
// exam may carry.
bool is_page_image_name(std::string_view name);

// Lowercase hexadecimal SHA-256.
std::string sha256_hex(std::string_view bytes);

}  // namespace quillfen
