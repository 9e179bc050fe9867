/*
 * Keeps exams as JSON documents in one folder, with a bin subfolder for removed ones and an
 * in-memory map of summaries, `slots_`, that decides what is listed. Writes go document first,
 * then map, then `index.json`; the index mostly repeats what the documents hold, so it can be
 * rebuilt from them at start. Methods that touch the map work under `mutex_`, and helpers such as
 * `read_listed` and `write_document` expect the caller to hold it. Page images stay in the upload
 * folder and are joined to an exam through the file names in its session.
 */
#include "services/exam_library/exam_library.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <set>
#include <vector>

#include "common/fd_io.h"
#include "common/log.h"
#include "common/text.h"
#include "services/config_manager/config_manager.h"
#include "services/upload_folder/upload_folder.h"

namespace quillfen {
namespace fs = std::filesystem;

namespace {

constexpr const char* INDEX_FILE = "index.json";
constexpr const char* BIN_FOLDER = "bin";
constexpr size_t MAX_NAME_CODE_POINTS = 100;
// Names with this prefix fail the test for a 32-digit id plus ".json", so the folder scans never
// take scratch for an exam.
constexpr const char* SCRATCH_PREFIX = ".scratch-";

ExamFailure storage_failure(const std::string& what) { return {ExamFailureKind::Storage, what}; }

std::string clean_name(const std::string& name) {
  std::string text = trim_white_space(name);
  // A name is one line: controls would break the list and the file name.
  std::string kept;
  // The loop relies on `next_code_point` moving `pos` past what it read, also when it yields
  // nothing; such undecodable bytes are dropped. A control becomes a space rather than vanishing,
  // so the words on either side stay apart.
  for (size_t pos = 0; pos < text.size();) {
    const size_t start = pos;
    const std::optional<char32_t> c = next_code_point(text, pos);
    if (!c) continue;
    if (is_control_or_bidi(*c)) kept += ' ';
    else kept.append(text, start, pos - start);
  }
  // Trimmed a second time because a control at either end has just become a space. A name with
  // nothing left gets the default, so the result is never empty.
  kept = first_code_points(trim_white_space(kept), MAX_NAME_CODE_POINTS);
  return kept.empty() ? DEFAULT_EXAM_NAME : kept;
}

const Json& member(const Json& object, const char* name) {
  // One shared null stands in for whatever is absent, so lookups can be nested without checks. The
  // result is a reference into `object` and must not outlive it.
  static const Json none;
  return object.is_object() && object.contains(name) ? object[name] : none;
}

int64_t number_member(const Json& object, const char* name) {
  const Json& value = member(object, name);
  // Missing or non-integer values count as 0, which sorts such exams to the end of a newest-first
  // list.
  return value.is_number_integer() ? value.get<int64_t>() : 0;
}

// Reads a stored document, never more than MAX_EXAM_BYTES.
Outcome<Json> read_bounded(const fs::path& path) {
  // O_NOFOLLOW makes the open fail on a symbolic link, and that is reported as a storage failure,
  // not as a missing exam.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ENOENT) return exam_not_found();
    return storage_failure("시험 파일을 열 수 없습니다.");
  }
  struct stat info {};
  std::optional<std::string> text;
  // The type is checked on the open descriptor, so it is the very file then read; a folder or
  // device leaves `text` empty.
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) text = read_all(fd, ExamLibrary::MAX_EXAM_BYTES);
  ::close(fd);
  if (!text) return storage_failure("시험 파일이 너무 크거나 읽을 수 없습니다.");
  try {
    Json document = read_json(*text);
    // A document without "format" yields null here, which differs from the expected text and is
    // refused too.
    if (!document.is_object() || member(document, "format") != EXAM_DOCUMENT_FORMAT) {
      return storage_failure("시험 파일의 형식이 맞지 않습니다.");
    }
    return document;
  } catch (const JsonReadError&) {
    return storage_failure("시험 파일이 손상되었습니다.");
  }
}

// Walks a map of page to question to value. With {"a": {"1": x, "2": y}, "b": {"1": z}} and a test
// that accepts x and z, the result is 2. Pages that do not hold an object are skipped.
int64_t count_cells(const Json& map, const std::function<bool(const Json&)>& counts) {
  int64_t n = 0;
  if (!map.is_object()) return 0;
  for (const auto& [page, by_question] : map.items()) {
    if (!by_question.is_object()) continue;
    for (const auto& [question, value] : by_question.items()) n += counts(value) ? 1 : 0;
  }
  return n;
}

// The names come back exactly as stored, unchecked. Callers must pass each through
// `is_page_image_name` before joining it to a folder.
std::vector<std::string> page_names(const Json& session) {
  std::vector<std::string> names;
  const Json& pages = member(session, "pages");
  if (!pages.is_array()) return names;
  for (const Json& page : pages) {
    const Json& name = member(page, "filename");
    if (name.is_string()) names.push_back(name.get<std::string>());
  }
  return names;
}

// Moves `from` to `to`, copying where a rename cannot cross file systems.
bool move_file(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::rename(from, to, ec);
  if (!ec) return true;
  // With `copy_options::none` the copy fails if `to` exists. After a copy `from` is still there;
  // `import_file` leaves it to the removal of its staging folder.
  fs::copy_file(from, to, fs::copy_options::none, ec);
  return !ec;
}

// A stored document's header around `session`; the summary is filled in when it is written.
Json document_of(const std::string& id, Json name, Json created_at, int64_t updated_at, Json session) {
  Json document = Json::object();
  document["format"] = EXAM_DOCUMENT_FORMAT;
  document["version"] = 1;
  document["id"] = id;
  document["name"] = std::move(name);
  document["created_at"] = std::move(created_at);
  document["updated_at"] = updated_at;
  document["summary"] = Json::object();
  document["session"] = std::move(session);
  return document;
}

}  // namespace

// Wall time rather than a steady clock, because the values are stored and must still compare after
// a restart.
int64_t wall_clock_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The shape `fresh_id` produces. Ids become file names, so this also keeps slashes and dots out of
// paths; uppercase digits are refused.
bool is_exam_id(std::string_view text) {
  return text.size() == 32 && std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

ExamFailure exam_not_found() { return {ExamFailureKind::NotFound, "시험을 찾을 수 없습니다."}; }

// Computes the figures shown for an exam from its session. `review` cannot be derived here and is
// passed in by the caller.
Json session_counts(const Json& session, const Json& review) {
  const Json& pages = member(session, "pages");
  const Json& questions = member(session, "questions");
  // A set of page and question pairs, so a cell both confirmed and overridden counts once:
  // confirmed 1 and 2 with overrides 2 and 3 on one page gives 3, not 4.
  std::set<std::pair<std::string, std::string>> settled;
  for (const char* map : {"confirmed", "overrides"}) {
    const Json& cells = member(session, map);
    if (!cells.is_object()) continue;
    for (const auto& [page, by_question] : cells.items()) {
      if (!by_question.is_object()) continue;
      for (const auto& [question, value] : by_question.items()) settled.emplace(page, question);
    }
  }
  Json counts = Json::object();
  counts["pages"] = pages.is_array() ? pages.size() : 0;
  counts["questions"] = questions.is_array() ? questions.size() : 0;
  // A result counts as graded once it has a "score" key, whatever the value.
  counts["graded"] = count_cells(member(session, "results"), [](const Json& r) { return r.is_object() && r.contains("score"); });
  counts["confirmed"] = settled.size();
  // Null means the figure is not known, which stays distinct from 0. A negative number or a
  // non-integer becomes null.
  counts["review"] = review.is_number_integer() && review.get<int64_t>() >= 0 ? review : Json();
  return counts;
}

// Carries over the questions and trust options only; pages, students and every result start empty,
// so the copy is ready for another set of scans.
Json duplicate_session(const Json& session) {
  Json copy = Json::object();
  copy["version"] = 1;
  copy["questions"] = member(session, "questions").is_array() ? member(session, "questions") : Json::array();
  if (member(session, "trust_options").is_object()) copy["trust_options"] = member(session, "trust_options");
  copy["pages"] = Json::array();
  for (const char* map : {"students", "offsets", "results", "overrides", "confirmed", "earlier"}) copy[map] = Json::object();
  copy["run"] = nullptr;
  return copy;
}

ExamLibrary::ExamLibrary(fs::path folder, fs::path upload_folder, ExamClock clock)
    : folder_(std::move(folder)), bin_folder_(folder_ / BIN_FOLDER), upload_folder_(std::move(upload_folder)),
      clock_(std::move(clock)) {
  // The folder comes with the first exam: a program that never kept one has none.
  std::error_code ec;
  if (!fs::is_directory(folder_, ec)) return;
  // From here the order matters: leftovers of interrupted work go first, then the index fills
  // `slots_`, and only then can expired entries be found.
  ensure_folder();
  for (auto it = fs::directory_iterator(folder_, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (it->path().filename().string().starts_with(SCRATCH_PREFIX)) fs::remove_all(it->path(), ec);
  }
  remove_leftover_temporaries(folder_ / INDEX_FILE);
  load_index();
  purge_expired();
}

void ExamLibrary::ensure_folder() const {
  // Creating the bin also creates its parent. This overload throws on failure; `write_document`
  // turns that into a storage failure. The modes set afterwards limit both folders to their owner.
  fs::create_directories(bin_folder_);
  ::chmod(folder_.c_str(), 0700);
  ::chmod(bin_folder_.c_str(), 0700);
}

// Puts `id` into the path unchecked: pass only a key of `slots_`, a fresh id or one that passed
// `is_exam_id`.
fs::path ExamLibrary::document_path(const std::string& id, bool in_bin) const {
  return (in_bin ? bin_folder_ : folder_) / (id + ".json");
}

// Returns a name only; the caller creates it. The random part keeps simultaneous imports apart,
// and the prefix lets the constructor sweep up what a crash leaves behind.
fs::path ExamLibrary::scratch_path(const std::string& purpose) const {
  ensure_folder();
  return folder_ / (std::string(SCRATCH_PREFIX) + purpose + "-" + fresh_id());
}

std::string ExamLibrary::fresh_id() const {
  unsigned char bytes[16];
  // 16 bytes give the 32 hex digits `is_exam_id` asks for. Failing loudly here keeps uninitialised
  // bytes from becoming an id.
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("난수를 만들 수 없습니다");
  return hex_lower(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

void ExamLibrary::load_index() {
  // The failures returned inside are only a signal: whatever the cause, an unusable index leads to
  // a rebuild and is not reported to anyone.
  const Outcome<Json> index = [&]() -> Outcome<Json> {
    std::error_code ec;
    if (!fs::exists(folder_ / INDEX_FILE, ec)) return exam_not_found();
    const int fd = ::open((folder_ / INDEX_FILE).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return exam_not_found();
    const std::optional<std::string> text = read_all(fd, MAX_EXAM_BYTES);
    ::close(fd);
    if (!text) return exam_not_found();
    try {
      return read_json(*text);
    } catch (const JsonReadError&) {
      return exam_not_found();
    }
  }();
  if (!index.ok() || !member(index.value(), "exams").is_array()) return rebuild_index();
  for (const Json& summary : index.value()["exams"]) {
    const Json& id = member(summary, "id");
    if (!id.is_string() || !is_exam_id(id.get<std::string>())) continue;
    // The index has no separate bin flag; a numeric "deleted_at" is what marks an entry as binned.
    slots_[id.get<std::string>()] = Slot{summary, member(summary, "deleted_at").is_number()};
  }
  // A document written just before a crash that kept its index entry from being written.
  bool added = false;
  for (const bool in_bin : {false, true}) {
    std::error_code ec;
    for (auto it = fs::directory_iterator(in_bin ? bin_folder_ : folder_, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
      const std::string name = it->path().filename().string();
      // 37 is 32 digits plus the 5 of ".json". Ids already listed are skipped before their
      // document is opened, so a normal start reads no exam in full.
      if (name.size() != 37 || !name.ends_with(".json") || !is_exam_id(name.substr(0, 32)) || slots_.contains(name.substr(0, 32))) continue;
      const Outcome<Json> document = read_bounded(it->path());
      if (!document.ok()) continue;
      slots_[name.substr(0, 32)] = Slot{member(document.value(), "summary"), in_bin};
      added = true;
    }
  }
  if (added) write_index();
}

void ExamLibrary::rebuild_index() {
  slots_.clear();
  for (const bool in_bin : {false, true}) {
    std::error_code ec;
    for (auto it = fs::directory_iterator(in_bin ? bin_folder_ : folder_, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (name.size() != 37 || !name.ends_with(".json") || !is_exam_id(name.substr(0, 32))) continue;
      const Outcome<Json> document = read_bounded(it->path());
      if (!document.ok() || !member(document.value(), "summary").is_object()) continue;
      Json summary = member(document.value(), "summary");
      // `move_slot` records "deleted_at" in the index entry and not in the document, so a rebuild
      // usually has no date for a binned exam. Counting from now restarts its time in the bin;
      // with no date, `purge_expired` would keep it forever.
      if (in_bin && !summary.contains("deleted_at")) summary["deleted_at"] = clock_();
      slots_[name.substr(0, 32)] = Slot{summary, in_bin};
    }
  }
  // Silent when nothing was found, as with a new folder that simply has no index yet.
  if (!slots_.empty()) log_warning("[ExamLibrary] 시험 목록을 시험 파일에서 다시 만들었습니다");
  write_index();
}

bool ExamLibrary::write_index() {
  Json index = Json::object();
  index["version"] = 1;
  Json exams = Json::array();
  // Listed and binned exams go into the same array.
  for (const auto& [id, slot] : slots_) exams.push_back(slot.summary);
  index["exams"] = std::move(exams);
  // Callers ignore a false result, since the documents themselves are already in place.
  if (atomic_write_json(folder_ / INDEX_FILE, index)) return true;
  // A stale index would show old figures: without one the next start reads the documents.
  std::error_code ec;
  fs::remove(folder_ / INDEX_FILE, ec);
  return false;
}

void ExamLibrary::purge_expired() {
  const int64_t now = clock_();
  bool changed = false;
  for (auto it = slots_.begin(); it != slots_.end();) {
    const Json& deleted = member(it->second.summary, "deleted_at");
    // Expiry includes the exact moment: deleted at 1000, an exam goes once the clock reaches 1000
    // + BIN_KEEP_MS, the same value `list` gives as "purge_at". An entry without an integer date
    // is kept.
    if (it->second.in_bin && deleted.is_number_integer() && now - deleted.get<int64_t>() >= BIN_KEEP_MS) {
      std::error_code ec;
      // The path is built from the map key, so this has to come before the erase.
      fs::remove(document_path(it->first, true), ec);
      it = slots_.erase(it);
      changed = true;
    } else {
      ++it;
    }
  }
  if (changed) write_index();
}

Json ExamLibrary::list() {
  std::lock_guard lock(mutex_);
  // Runs before pointers are taken: expired exams never reach the reply, and the pointers below
  // stay valid because the map does not change again under this lock.
  purge_expired();
  std::vector<const Json*> exams;
  std::vector<const Json*> bin;
  for (const auto& [id, slot] : slots_) (slot.in_bin ? bin : exams).push_back(&slot.summary);
  const auto newest = [](const char* key) {
    return [key](const Json* a, const Json* b) { return number_member(*a, key) > number_member(*b, key); };
  };
  std::sort(exams.begin(), exams.end(), newest("updated_at"));
  std::sort(bin.begin(), bin.end(), newest("deleted_at"));
  Json reply = Json::object();
  reply["exams"] = Json::array();
  for (const Json* summary : exams) reply["exams"].push_back(*summary);
  reply["bin"] = Json::array();
  for (const Json* summary : bin) {
    Json entry = *summary;
    // Added to a copy for the reply, so the stored summary does not carry it.
    entry["purge_at"] = number_member(entry, "deleted_at") + BIN_KEEP_MS;
    reply["bin"].push_back(std::move(entry));
  }
  return reply;
}

Outcome<Json> ExamLibrary::read_document(const std::string& id, bool in_bin) const {
  if (!is_exam_id(id)) return exam_not_found();
  return read_bounded(document_path(id, in_bin));
}

Outcome<Json> ExamLibrary::open(const std::string& id) const {
  std::lock_guard lock(mutex_);
  Outcome<Json> document = read_listed(id);
  if (!document.ok()) return document.failure();
  Json stored = std::move(document).value();
  Json missing = Json::array();
  std::error_code ec;
  for (const std::string& name : page_names(member(stored, "session"))) {
    // A name of the wrong form is reported as missing without looking at the disk, so a stored
    // name cannot probe paths outside the upload folder.
    if (!is_page_image_name(name) || !fs::is_regular_file(upload_folder_ / name, ec)) missing.push_back(name);
  }
  Json reply = Json::object();
  reply["exam"] = member(stored, "summary");
  // The session can be large, so it is moved out; the page names and the summary had to be read
  // before.
  reply["session"] = std::move(stored["session"]);
  reply["missing_pages"] = std::move(missing);
  return reply;
}

// The single way a document reaches the disk. Needs `mutex_` held and "id", "name", "created_at"
// and "updated_at" set. It always writes to the main folder and marks the slot as not binned.
Outcome<Json> ExamLibrary::write_document(Json& document, const Json& review) {
  const std::string id = document["id"].get<std::string>();
  Json summary = Json::object();
  summary["id"] = id;
  summary["name"] = document["name"];
  summary["created_at"] = document["created_at"];
  summary["updated_at"] = document["updated_at"];
  summary.update(session_counts(member(document, "session"), review));
  // The document carries its own summary so that `rebuild_index` can restore the list from
  // documents alone.
  document["summary"] = summary;
  try {
    ensure_folder();
  } catch (const fs::filesystem_error&) {
    return storage_failure("시험 폴더를 만들 수 없습니다. 프로그램 폴더의 쓰기 권한을 확인하세요.");
  }
  // A failure returns before `slots_` is touched, so the list keeps describing the version still
  // on disk.
  if (!atomic_write_json(document_path(id, false), document)) return storage_failure("시험을 저장하지 못했습니다. 디스크 공간과 폴더의 쓰기 권한을 확인하세요.");
  slots_[id] = Slot{summary, false};
  write_index();
  return summary;
}

// The map decides, not the disk: a binned exam is not found here, and must be restored before it
// can be opened, renamed, duplicated or exported.
Outcome<Json> ExamLibrary::read_listed(const std::string& id) const {
  const auto slot = slots_.find(id);
  if (slot == slots_.end() || slot->second.in_bin) return exam_not_found();
  return read_document(id, false);
}

Outcome<Json> ExamLibrary::create(const std::string& name, Json session, const Json& review) {
  if (!session.is_object()) return ExamFailure{ExamFailureKind::Invalid, "시험 내용이 올바르지 않습니다."};
  std::lock_guard lock(mutex_);
  const int64_t now = clock_();
  Json document = document_of(fresh_id(), clean_name(name), now, now, std::move(session));
  return write_document(document, review);
}

Outcome<Json> ExamLibrary::save(const std::string& id, Json session, const Json& review, const std::optional<std::string>& name) {
  if (!session.is_object()) return ExamFailure{ExamFailureKind::Invalid, "시험 내용이 올바르지 않습니다."};
  std::lock_guard lock(mutex_);
  const auto slot = slots_.find(id);
  // Without this check, saving an exam that was removed meanwhile would write it back into the
  // main folder.
  if (slot == slots_.end() || slot->second.in_bin) return exam_not_found();
  // Only the header is taken from what is stored: the session is the new one.
  const Json& old = slot->second.summary;
  // The old values are copied into the new document before `write_document` replaces the slot that
  // `old` refers to. No `name` keeps the stored one, while a blank one becomes the default.
  Json document = document_of(id, name ? Json(clean_name(*name)) : member(old, "name"), member(old, "created_at"), clock_(),
                              std::move(session));
  return write_document(document, review);
}

Outcome<Json> ExamLibrary::rename(const std::string& id, const std::string& name) {
  std::lock_guard lock(mutex_);
  Outcome<Json> document = read_listed(id);
  if (!document.ok()) return document.failure();
  Json stored = std::move(document).value();
  stored["name"] = clean_name(name);
  stored["updated_at"] = clock_();
  // The counts are worked out again from the session, but the review figure has to be carried over
  // from the stored summary.
  return write_document(stored, member(member(stored, "summary"), "review"));
}

Outcome<Json> ExamLibrary::duplicate(const std::string& id, const std::string& name) {
  Json session;
  {
    // Held only inside this block, because `create` locks `mutex_` itself.
    std::lock_guard lock(mutex_);
    Outcome<Json> document = read_listed(id);
    if (!document.ok()) return document.failure();
    session = duplicate_session(member(document.value(), "session"));
  }
  return create(name, std::move(session), Json());
}

Outcome<Json> ExamLibrary::move_slot(const std::string& id, bool to_bin) {
  std::lock_guard lock(mutex_);
  const auto slot = slots_.find(id);
  // An exam already on the requested side counts as not found, so removing twice fails the second
  // time and keeps the first deletion date.
  if (slot == slots_.end() || slot->second.in_bin == to_bin) return exam_not_found();
  std::error_code ec;
  // The file moves first; if that fails, neither slot nor index has changed. The document's
  // content is not rewritten, and "updated_at" stays as it was.
  fs::rename(document_path(id, !to_bin), document_path(id, to_bin), ec);
  if (ec) return storage_failure(to_bin ? "시험을 휴지통으로 옮기지 못했습니다." : "시험을 휴지통에서 꺼내지 못했습니다.");
  slot->second.in_bin = to_bin;
  if (to_bin) slot->second.summary["deleted_at"] = clock_();
  else slot->second.summary.erase("deleted_at");
  write_index();
  return slot->second.summary;
}

Outcome<Json> ExamLibrary::remove(const std::string& id) { return move_slot(id, true); }

Outcome<Json> ExamLibrary::restore(const std::string& id) { return move_slot(id, false); }

Outcome<ExportedFile> ExamLibrary::export_file(const std::string& id, const fs::path& out_file) const {
  Outcome<Json> document = [&] {
    // The lock covers only the reading. The zip is then built from this private copy, so a long
    // export does not hold up other calls.
    std::lock_guard lock(mutex_);
    return read_listed(id);
  }();
  if (!document.ok()) return document.failure();
  return write_exam_file(document.value(), upload_folder_, out_file);
}

Outcome<Json> ExamLibrary::read_colleague_file(const fs::path& zip_file) const {
  Outcome<ReadExamFile> read = read_exam_file(zip_file, {});
  if (!read.ok()) return read.failure();
  return std::move(read).value().document;
}

// Unpacks into a staging folder and checks names first, then takes the lock, settles the id, sets
// aside a replaced version, moves the images and finally writes the document.
Outcome<Json> ExamLibrary::import_file(const fs::path& zip_file, ImportMode mode) {
  const fs::path staging = scratch_path("import");
  std::error_code ec;
  fs::create_directory(staging, ec);
  if (ec) return storage_failure("시험 파일을 풀 임시 폴더를 만들 수 없습니다.");
  // Clears the staging folder on every way out, including images that were copied or not needed.
  struct RemoveStaging {
    fs::path path;
    ~RemoveStaging() {
      std::error_code ignored;
      fs::remove_all(path, ignored);
    }
  } remove_staging{staging};

  Outcome<ReadExamFile> read = read_exam_file(zip_file, staging);
  if (!read.ok()) return read.failure();
  ReadExamFile file = std::move(read).value();
  Json& document = file.document;
  // Done before the lock and before the first change, so a refused document leaves the library and
  // the upload folder untouched.
  for (const std::string& name : page_names(document["session"])) {
    if (!is_page_image_name(name)) return refused("시험 문서에 허용되지 않는 쪽 이름이 있습니다: " + escape_controls(name));
  }

  std::lock_guard lock(mutex_);
  std::string id = member(document, "id").get<std::string>();
  const auto existing = slots_.find(id);
  // `slots_` also holds the bin, so an exam that was removed counts as known and Ask reports a
  // conflict for it as well.
  const bool known = is_exam_id(id) && existing != slots_.end();
  if (known && mode == ImportMode::Ask) {
    return ExamFailure{ExamFailureKind::Conflict, "이 시험은 이미 목록에 있습니다: " + member(existing->second.summary, "name").get<std::string>()};
  }
  // An id not seen here is kept, so a later import of the same exam is recognised. A malformed id
  // is always replaced; a known one only with AsNew.
  if (!is_exam_id(id) || (known && mode == ImportMode::AsNew)) id = fresh_id();
  if (known && mode == ImportMode::Replace) {
    // The version being replaced stays recoverable, under an id of its own.
    const std::string kept = fresh_id();
    const bool from_bin = existing->second.in_bin;
    fs::rename(document_path(id, from_bin), document_path(kept, true), ec);
    if (ec) return storage_failure("지금의 시험을 휴지통으로 옮기지 못했습니다.");
    // Copied because the erase below destroys the slot that `existing` points to.
    Json summary = existing->second.summary;
    summary["id"] = kept;
    summary["name"] = member(summary, "name").get<std::string>() + " (이전 판)";
    // A version that was already in the bin keeps its date, and with it its time of expiry.
    if (!summary.contains("deleted_at")) summary["deleted_at"] = clock_();
    slots_.erase(existing);
    slots_[kept] = Slot{summary, true};
  }

  // Images first: an exam that lists pages it does not have would ask for its PDF.
  fs::create_directories(upload_folder_ / UploadFolder::THUMBNAIL_FOLDER, ec);
  for (const std::string& relative : file.images) {
    const fs::path target = upload_folder_ / relative;
    // An image already in the upload folder wins and the staged one is dropped. `symlink_status`
    // does not follow links, so even a dangling link counts as present.
    if (fs::exists(fs::symlink_status(target, ec))) continue;
    if (!move_file(staging / relative, target)) return storage_failure("쪽 이미지를 업로드 폴더에 옮기지 못했습니다.");
  }

  const int64_t now = clock_();
  const Json& name = member(document, "name");
  const Json& created = member(document, "created_at");
  // The name is cleaned like a typed one, and a creation time that is not an integer becomes now.
  // Only the session is moved out, so `name`, `created` and the summary read next remain intact.
  Json stored = document_of(id, clean_name(name.is_string() ? name.get<std::string>() : ""),
                            created.is_number_integer() ? created : Json(now), now, std::move(document["session"]));
  // Only the review figure is taken from the file's summary; the counts are worked out afresh from
  // the imported session.
  return write_document(stored, member(member(document, "summary"), "review"));
}

}  // namespace quillfen
