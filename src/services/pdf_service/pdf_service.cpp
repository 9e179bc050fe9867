/*
 * Turns an uploaded PDF into page images on disk by handing the document to a pool of worker
 * processes, and reuses pages that an earlier upload already drew. Images are named after the
 * first 8 digits of the document's MD5, so a small record file keeps the full digest and page
 * count that tell whether existing images belong to this document. An intake finishes the buffer,
 * claims the names, opens the pool, settles the record, and then orders only the images that are
 * missing. The claim is held until the intake returns or throws.
 */
#include "services/pdf_service/pdf_service.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>

#include "common/log.h"
#include "common/json.h"
#include "common/text.h"
#include "platform/durable_file.h"
#include "platform/executable.h"
#include "platform/path_text.h"
#include "platform/process.h"

namespace quillfen {
namespace fs = std::filesystem;

namespace {

constexpr const char* WORKER_NAME = "quillfen_pdf_worker";

bool is_executable(const fs::path& file) { return platform::is_executable_file(file); }

// Beside the running executable (the packaged program), else where the build wrote it.
fs::path find_worker(const fs::path& configured) {
  // A configured path that is not executable gives an empty result; the search below does not step
  // in for it.
  if (!configured.empty()) return is_executable(configured) ? configured : fs::path();
  const fs::path executable = platform::executable_path();
  if (!executable.empty()) {
    // The running program's own extension is carried over, so "app.exe" looks for
    // "quillfen_pdf_worker.exe" and a program without an extension for the bare name.
    const fs::path beside = executable.parent_path() / (WORKER_NAME + platform::path_to_utf8(executable.extension()));
    if (is_executable(beside)) return beside;
  }
#ifdef QUILLFEN_PDF_WORKER_PATH
  if (is_executable(QUILLFEN_PDF_WORKER_PATH)) return QUILLFEN_PDF_WORKER_PATH;
#endif
  return {};
}

// One intake at a time per set of names: the check of the document record and
// the renders that follow it must not interleave with another document's.
class NameClaims {
 public:
  static NameClaims& instance() {
    static NameClaims claims;
    return claims;
  }
  void claim(const std::string& key) {
    std::unique_lock lock(mutex_);
    // A thread that already holds `key` would wait here forever, so a claim must not be nested for
    // the same names.
    released_.wait(lock, [&] { return !held_.count(key); });
    held_.insert(key);
  }
  void release(const std::string& key) {
    {
      std::lock_guard lock(mutex_);
      held_.erase(key);
    }
    // Waiters may want different keys. Waking just one could pick a thread whose key is still held
    // and leave the one that can go on asleep.
    released_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable released_;
  std::set<std::string> held_;
};

class NameClaim {
 public:
  explicit NameClaim(std::string key) : key_(std::move(key)) { NameClaims::instance().claim(key_); }
  ~NameClaim() { NameClaims::instance().release(key_); }
  NameClaim(const NameClaim&) = delete;
  NameClaim& operator=(const NameClaim&) = delete;

 private:
  std::string key_;
};

struct DocumentRecord {
  std::string md5;
  int pages = -1;
};

// Gives nothing for a missing, unreadable or malformed record. The caller treats that like another
// document's record: it deletes the pages under these names and draws them anew.
std::optional<DocumentRecord> read_record(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text(4096, '\0');
  in.read(text.data(), std::streamsize(text.size()));
  // A record shorter than the 4096-byte buffer is the normal case, so the text is cut to what was
  // really read before it is parsed.
  text.resize(size_t(in.gcount()));
  Json record;
  try {
    record = read_json(text);
  } catch (const JsonReadError&) {
    return std::nullopt;
  }
  if (!record.is_object() || !record.contains("md5") || !record["md5"].is_string() || !record.contains("pages") ||
      !record["pages"].is_number_integer()) {
    return std::nullopt;
  }
  return DocumentRecord{record["md5"].get<std::string>(), record["pages"].get<int>()};
}

void write_record(const fs::path& file, const DocumentRecord& record) {
  platform::WriteOptions options;
  options.temporary_name = UploadFolder::partial_name(platform::path_to_utf8(file.filename()),
                                                      platform::current_process_id());
  const std::string text = dump_compact(Json{{"md5", record.md5}, {"pages", record.pages}});
  const platform::WriteResult result = platform::write_file_durably(file, text, options);
  if (!result.written) throw PdfError("페이지 이미지 목록을 저장하지 못했습니다: " + result.error);
}

// Whether `name` is "<prefix><decimal index><suffix>".
bool numbered(const std::string& name, const std::string& prefix, const std::string& suffix) {
  // The length test demands at least one character between prefix and suffix, and keeps the
  // subtraction below from wrapping round. With the prefix "student_0a1b2c3d_" (17 characters) and
  // ".png" (4), the 23 characters of "student_0a1b2c3d_12.png" leave "12".
  if (name.size() <= prefix.size() + suffix.size() || name.rfind(prefix, 0) != 0 ||
      name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) {
    return false;
  }
  const std::string digits = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  return is_decimal_digits(digits);
}

// Page images and thumbnails under the names of `hash` that no record vouches
// for: another document's (whose digest starts alike) or of unknown origin.
void remove_unverified_pages(const fs::path& folder, const std::string& hash) {
  const std::string prefix = "student_" + hash + "_";
  for (const auto& [where, suffix] : {std::pair{folder, ".png"}, std::pair{folder / UploadFolder::THUMBNAIL_FOLDER, ".jpg"}}) {
    std::error_code ec;
    // A folder that does not exist yet sets `ec`, so the loop is passed over and nothing counts as
    // left behind.
    for (auto it = fs::directory_iterator(where, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
      const std::string name = platform::path_to_utf8(it->path().filename());
      if (!numbered(name, prefix, suffix)) continue;
      std::error_code removed;
      // A false result without an error means the file was already gone, which is fine. A file
      // that stays must stop the intake, or it would later pass for a page of the new document.
      if (!fs::remove(it->path(), removed) && removed) {
        throw PdfError("이전 페이지 이미지를 지우지 못했습니다: " + removed.message());
      }
    }
  }
}

}  // namespace

// A missing worker is only logged here, so the service can still be constructed.
PdfService::PdfService(UploadFolder& uploads, PdfServiceOptions options)
    : uploads_(uploads), options_(std::move(options)) {
  worker_program_ = find_worker(options_.worker_program);
  if (worker_program_.empty()) {
    log_error(std::string("[PdfService] PDF 라이브러리 모듈(") + WORKER_NAME + ")을 찾을 수 없습니다.");
  }
}

std::string PdfService::file_hash(std::string_view content) { return md5_hex(content).substr(0, 8); }

std::vector<PageImage> PdfService::process_pdf(std::string_view content, const PdfProgress& progress) {
  DocumentBuffer document;
  if (!document.append(content)) document.finish();  // throws with the reason
  return process_pdf(document, progress);
}

std::vector<PageImage> PdfService::process_pdf(DocumentBuffer& document, const PdfProgress& progress) {
  if (!rasteriser_available()) {
    throw PdfError("PDF 라이브러리가 설치되어 있지 않습니다. 프로그램을 다시 설치해 주세요.");
  }
  document.finish();
  const std::string md5 = document.md5();
  const std::string hash = md5.substr(0, 8);
  // The key includes the upload folder, so equal hashes in different folders do not wait for each
  // other. Being declared before the pool, the claim is released after the pool is destroyed.
  NameClaim claim(platform::path_to_utf8(uploads_.path() / hash));
  const fs::path record_file = uploads_.path() / UploadFolder::document_record_name(hash);
  const std::optional<DocumentRecord> record = read_record(record_file);

  RenderPoolConfig config;
  config.worker_program = worker_program_;
  config.upload_dir = uploads_.path();
  config.file_hash = hash;
  config.stall_timeout = options_.stall_timeout;
  config.open_timeout = options_.open_timeout;
  config.memory_limit = options_.worker_memory_limit;
  config.file_size_limit = options_.worker_file_size_limit;
  RenderPool pool(config, document.memory());
  const int cores = options_.max_workers > 0 ? options_.max_workers : available_cores();
  // A document seen before needs one worker to count its pages; a new one gets
  // its whole pool at once, so no worker start waits for another's.
  const bool seen_before = record && record->md5 == md5;
  const int page_count = pool.open(seen_before ? 1 : cores);
  if (!seen_before || record->pages != page_count) {
    // The names are claimed for this document before any page is drawn, so an
    // intake cut short leaves pages that the next upload can trust.
    remove_unverified_pages(uploads_.path(), hash);
    // Written only after the old pages are gone: the other way round, an interruption in between
    // would leave a record vouching for another document's images.
    write_record(record_file, {md5, page_count});
  }
  std::error_code ec;
  fs::create_directories(uploads_.path() / UploadFolder::THUMBNAIL_FOLDER, ec);
  if (ec) throw PdfError("미리보기 폴더를 만들지 못했습니다: " + ec.message());

  std::vector<PageImage> records;
  std::vector<RenderOrder> orders;
  int done = 0;
  for (int i = 0; i < page_count; ++i) {
    // Page numbers count from 1 but file names from 0, so page 1 is "student_{hash}_0.png".
    records.push_back({i + 1, UploadFolder::page_image_name(hash, i)});
    if (!uploads_.name_taken(records.back().filename)) {
      orders.push_back({i, false});
      continue;
    }
    // A page whose image exists counts as done even if its thumbnail must still be made; the
    // render callback therefore skips thumbnail orders, or the page would count twice.
    ++done;
    const std::string thumbnail = std::string(UploadFolder::THUMBNAIL_FOLDER) + "/" + UploadFolder::thumbnail_name(hash, i);
    if (!uploads_.name_taken(thumbnail)) orders.push_back({i, true});
  }
  auto report = [&] {
    if (progress) progress(done, page_count);
    if (options_.on_progress) options_.on_progress(done, page_count);
  };
  // Reported once before rendering, so pages already there show at once and a fully drawn document
  // still gets a report. With 2 of 5 pages present, the calls run from (2, 5) to (5, 5).
  report();
  if (!orders.empty()) {
    pool.render(orders, cores, [&](const RenderOrder& order) {
      if (order.thumbnail_only) return;
      ++done;
      report();
    });
  }
  log_info("[PdfService] PDF 렌더링 완료: 총 " + std::to_string(records.size()) + " 페이지");
  return records;
}

}  // namespace quillfen
