#pragma once
// The upload folder "static/uploads" and everything known about what lies in
// it: page images kept as a cache, the pages render workers are building, and
// the answer images of running grading requests. Start-up builds one instance
// and hands it to the PDF intake and the grading route.
#include <sys/types.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace quillfen {

class UploadFolder {
 public:
  // Creates the folder when missing (a failure throws).
  explicit UploadFolder(std::filesystem::path folder);

  // What an earlier run left when it was killed: every "temp_*.png" and the
  // pages, thumbnails and document records its workers were building. Only
  // for a process that owns the folder (it holds the port): a second program
  // started in the same folder must not take a running one's files.
  void remove_leftovers();
  UploadFolder(const UploadFolder&) = delete;
  UploadFolder& operator=(const UploadFolder&) = delete;

  const std::filesystem::path& path() const { return folder_; }

  // "student_{hash}_{index}.png": the page image's only identity. Inline, so
  // the render worker shares the names without linking the core.
  static std::string page_image_name(std::string_view file_hash, int index) {
    return "student_" + std::string(file_hash) + "_" + std::to_string(index) + ".png";
  }
  // The subfolder that holds each page's small preview, kept like the pages.
  static constexpr const char* THUMBNAIL_FOLDER = "thumbs";
  // "student_{hash}_{index}.jpg" in THUMBNAIL_FOLDER: the page image, 240 px wide.
  static std::string thumbnail_name(std::string_view file_hash, int index) {
    return "student_" + std::string(file_hash) + "_" + std::to_string(index) + ".jpg";
  }
  // Beside the page images: which document (full digest, page count) owns the
  // names of `file_hash`, so that a second document sharing its first 32 bits
  // is never answered with the first one's pages.
  static std::string document_record_name(std::string_view file_hash) {
    return "document_" + std::string(file_hash) + ".json";
  }
  // Where a file named `final_name` is built before it is renamed into place,
  // in the same folder. Unique per writing process, and never "temp_…", which
  // the sweep would take.
  static std::string partial_name(std::string_view final_name, pid_t writer) {
    return "." + std::string(final_name) + "." + std::to_string(writer) + ".part";
  }
  static std::string partial_image_name(std::string_view file_hash, int index, pid_t worker) {
    return partial_name(page_image_name(file_hash, index), worker);
  }
  // "temp_" + the 32 hexadecimal digits of a random version-4 UUID + ".png".
  static std::string answer_image_name();

  // Whether anything, even a broken link, stands under `name` (relative to
  // the folder): a worker never renames a page image over it.
  bool name_taken(const std::string& name) const;

  // The answer images of grading requests still running; the sweep spares them.
  void hold(const std::filesystem::path& file);
  void release(const std::filesystem::path& file);
  bool in_flight(const std::filesystem::path& file) const;

  // Deletes the "temp_" files left behind, sparing those of running requests.
  // Never fails: a folder that cannot be listed is a warning.
  void cleanup_old_uploads();

 private:
  void remove_orphaned_partials();
  void remove_answer_images();
  void remove_orphaned_partials(const std::filesystem::path& where);

  std::filesystem::path folder_;
  mutable std::mutex in_flight_mutex_;
  // Counted, so two registrations of one name need two releases.
  std::map<std::filesystem::path, int> in_flight_;
};

// The answer image of one grading request: written under a fresh "temp_"
// name, held as in flight, and deleted when the request ends, however it ends.
class TemporaryAnswerImage {
 public:
  // Throws when the image cannot be written; nothing is left behind then.
  TemporaryAnswerImage(UploadFolder& folder, std::string_view bytes);
  ~TemporaryAnswerImage();
  TemporaryAnswerImage(const TemporaryAnswerImage&) = delete;
  TemporaryAnswerImage& operator=(const TemporaryAnswerImage&) = delete;
  const std::filesystem::path& path() const { return file_; }

 private:
  void remove_file() const;

  UploadFolder& folder_;
  std::filesystem::path file_;
};

}  // namespace quillfen
