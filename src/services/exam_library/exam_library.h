#pragma once
// The exam library: every exam a named JSON document of its own in a folder
// beside the settings ("exams/<id>.json", written by the settings store's
// atomic owner-only write), a small index of their summaries so that the
// list never reads an exam, and a bin ("exams/bin/") that keeps a deleted
// exam for BIN_KEEP_MS before it is gone.
//
// A stored document: {"format": "quillfen-exam", "version": 1, "id", "name",
// "created_at", "updated_at" (milliseconds since the epoch), "summary",
// "session" (the front end's working state, kept as it is)}.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "common/json.h"
#include "services/exam_library/exam_file.h"
#include "services/exam_library/outcome.h"

namespace quillfen {

inline constexpr const char* EXAM_DOCUMENT_FORMAT = "quillfen-exam";
inline constexpr const char* DEFAULT_EXAM_NAME = "이름 없는 시험";

// Milliseconds since the epoch.
using ExamClock = std::function<int64_t()>;
int64_t wall_clock_ms();

// An exam id: 32 lowercase hexadecimal digits, nothing else.
bool is_exam_id(std::string_view text);

// What the list shows of a session: pages, questions, graded and confirmed
// answers. `review` (answers left under "검토 필요") is the front end's own
// reckoning and is kept as given when it is a count.
Json session_counts(const Json& session, const Json& review);

// The start of a retest or next year's exam: the rubric with its regions
// and the trust options, without pages, students or results.
Json duplicate_session(const Json& session);

enum class ImportMode {
  Ask,      // an id already in the library is a Conflict
  AsNew,    // always a new exam with a fresh id
  Replace,  // the same exam: its stored version goes to the bin
};

class ExamLibrary {
 public:
  static constexpr int64_t BIN_KEEP_MS = int64_t{30} * 24 * 60 * 60 * 1000;
  // An exam of several thousand students with every earlier result fits.
  static constexpr uint64_t MAX_EXAM_BYTES = uint64_t{256} << 20;

  // The folder is made with the first exam written. When it is there: reads the index, or
  // rebuilds it from the documents when it is missing or unreadable; drops
  // leftovers of interrupted imports and exports and the bin's expired exams.
  ExamLibrary(std::filesystem::path folder, std::filesystem::path upload_folder, ExamClock clock = wall_clock_ms);

  // {"exams": [summary, …] newest change first, "bin": [summary with
  // "deleted_at" and "purge_at", …] newest deletion first}.
  Json list();
  // {"exam": summary, "session", "missing_pages": [file names the upload folder lacks]}.
  Outcome<Json> open(const std::string& id) const;
  // Each answers the exam's summary.
  Outcome<Json> create(const std::string& name, Json session, const Json& review);
  Outcome<Json> save(const std::string& id, Json session, const Json& review, const std::optional<std::string>& name);
  Outcome<Json> rename(const std::string& id, const std::string& name);
  Outcome<Json> duplicate(const std::string& id, const std::string& name);
  Outcome<Json> remove(const std::string& id);   // into the bin
  Outcome<Json> restore(const std::string& id);  // out of the bin

  // The exam file of a stored exam, written to `out_file`.
  Outcome<ExportedFile> export_file(const std::string& id, const std::filesystem::path& out_file) const;
  // Takes a checked exam file in: its new images into the upload folder
  // (a name already there is kept: page names are the PDF's digest), its
  // document into the library. A refusal writes nothing.
  Outcome<Json> import_file(const std::filesystem::path& zip_file, ImportMode mode);
  // A colleague's exam file, checked whole and kept nowhere: its document.
  Outcome<Json> read_colleague_file(const std::filesystem::path& zip_file) const;

  // A fresh private path in the library's folder for an upload or an export
  // being built; removed at the next start if left behind.
  std::filesystem::path scratch_path(const std::string& purpose) const;
  const std::filesystem::path& folder() const { return folder_; }

 private:
  struct Slot {
    Json summary;
    bool in_bin = false;
  };
  // Creates the folders (owner-only) when missing; throws when it cannot.
  void ensure_folder() const;
  std::filesystem::path document_path(const std::string& id, bool in_bin) const;
  Outcome<Json> read_document(const std::string& id, bool in_bin) const;
  // With the lock held: the document of an exam in the list (not the bin).
  Outcome<Json> read_listed(const std::string& id) const;
  Outcome<Json> move_slot(const std::string& id, bool to_bin);
  Outcome<Json> write_document(Json& document, const Json& review);
  bool write_index();
  void load_index();
  void rebuild_index();
  void purge_expired();
  std::string fresh_id() const;

  std::filesystem::path folder_;
  std::filesystem::path bin_folder_;
  std::filesystem::path upload_folder_;
  ExamClock clock_;
  // One operation at a time: each reads and writes the index.
  mutable std::mutex mutex_;
  std::map<std::string, Slot> slots_;
};

ExamFailure exam_not_found();

}  // namespace quillfen
