/*
 * Writes an exam with its page images into one zip file and reads such a file back after checking
 * it. The writer stores the document, then the images, then a manifest giving the size and SHA-256
 * of everything added before it. The reader works in stages: the archive's directory against the
 * limits, the directory against the manifest, then the content of each entry against its hash and
 * type. The staging folder is not touched until the first two stages have passed, and StagedFiles
 * removes the files it has recorded unless the whole read succeeds.
 */
#include "services/exam_library/exam_file.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <map>
#include <memory>
#include <set>

#include "common/fd_io.h"
#include "common/text.h"
#include "services/upload_folder/upload_folder.h"

namespace quillfen {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view PAGES_PREFIX = "pages/";
constexpr std::string_view THUMBS_PREFIX = "thumbs/";

bool is_hex(std::string_view text) {
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// "student_" + 8 hex + "_" + 1-5 digits + `extension`.
bool is_student_name(std::string_view name, std::string_view extension) {
  constexpr std::string_view prefix = "student_";
  // The shortest match with ".png" is 22 characters, as in student_0a1b2c3d_7.png; the check also
  // keeps the lengths below from wrapping round.
  if (name.size() < prefix.size() + 8 + 2 + extension.size()) return false;
  if (name.substr(0, prefix.size()) != prefix) return false;
  if (name.substr(name.size() - extension.size()) != extension) return false;
  const std::string_view middle = name.substr(prefix.size(), name.size() - prefix.size() - extension.size());
  // For that name middle is 0a1b2c3d_7: eight hex digits, the underscore, then an index that is
  // known to hold at least one character.
  if (middle.size() < 10 || middle[8] != '_' || !is_hex(middle.substr(0, 8))) return false;
  const std::string_view index = middle.substr(9);
  return index.size() <= 5 && is_decimal_digits(index);
}

// The caller must make sure that four bytes exist from at onwards. The casts keep bytes above 127
// from being sign-extended; 00 00 01 02 gives 258.
uint32_t big_endian32(std::string_view bytes, size_t at) {
  return (uint32_t{static_cast<unsigned char>(bytes[at])} << 24) |
         (uint32_t{static_cast<unsigned char>(bytes[at + 1])} << 16) |
         (uint32_t{static_cast<unsigned char>(bytes[at + 2])} << 8) | uint32_t{static_cast<unsigned char>(bytes[at + 3])};
}

// zip_discard drops the archive without writing, so an early return while exporting abandons
// whatever zip_close has not yet committed.
struct ZipCloser {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
using ZipArchive = std::unique_ptr<zip_t, ZipCloser>;
struct ZipFileCloser {
  void operator()(zip_file_t* file) const { zip_fclose(file); }
};

// What the archive holds, by name, as its directory declares it.
struct Entry {
  // Zero from classify; the reader fills in index and size once the entry has passed the directory
  // checks.
  zip_uint64_t index;
  uint64_t size;
  enum class Kind { Manifest, Document, Page, Thumbnail } kind;
  std::string relative;  // below the upload folder, for images
};

// Names an entry may carry; anything else says why it is not accepted.
std::optional<std::string> refuse_name(std::string_view name) {
  if (name.empty()) return "이름 없는 항목이 있습니다.";
  if (name.front() == '/' || name.find('\\') != std::string_view::npos || name.find(':') != std::string_view::npos)
    return "허용되지 않는 경로가 있습니다: " + escape_controls(name);
  // Looks at each part between slashes, including the one after the last slash; "a/../b" is caught
  // at its second part, while "a..b" is not a parent reference and falls through to the general
  // message.
  for (size_t start = 0; start <= name.size();) {
    const size_t end = std::min(name.find('/', start), name.size());
    if (name.substr(start, end - start) == "..") return "허용되지 않는 경로가 있습니다: " + escape_controls(name);
    start = end + 1;
  }
  // Every path gives a text, which is why the reader may dereference the result without a test.
  return "시험 파일에 없어야 할 항목이 있습니다: " + escape_controls(name);
}

// Accepts fixed names and patterns only, so the relative path holds nothing the archive chose
// except the hex digits and the index in the file name.
std::optional<Entry> classify(std::string_view name) {
  if (name == EXAM_FILE_MANIFEST) return Entry{0, 0, Entry::Kind::Manifest, ""};
  if (name == EXAM_FILE_DOCUMENT) return Entry{0, 0, Entry::Kind::Document, ""};
  if (name.substr(0, PAGES_PREFIX.size()) == PAGES_PREFIX && is_page_image_name(name.substr(PAGES_PREFIX.size())))
    return Entry{0, 0, Entry::Kind::Page, std::string(name.substr(PAGES_PREFIX.size()))};
  if (name.substr(0, THUMBS_PREFIX.size()) == THUMBS_PREFIX &&
      is_student_name(name.substr(THUMBS_PREFIX.size()), ".jpg"))
    return Entry{0, 0, Entry::Kind::Thumbnail,
                 std::string(UploadFolder::THUMBNAIL_FOLDER) + "/" + std::string(name.substr(THUMBS_PREFIX.size()))};
  return std::nullopt;
}

// The entry's bytes, never more than its declared size: an entry that
// inflates beyond what the directory says is refused at the first extra byte.
Outcome<std::string> read_entry(zip_t* archive, const Entry& entry, const std::string& name) {
  std::unique_ptr<zip_file_t, ZipFileCloser> file(zip_fopen_index(archive, entry.index, 0));
  if (!file) return refused("항목을 열 수 없습니다: " + name + " (" + zip_strerror(archive) + ")");
  std::string bytes;
  // The extra byte reveals an entry that inflates too far, and keeps room in the buffer so that a
  // return of 0 can only mean the end. The reader has already bounded entry.size, so the
  // allocation is limited.
  bytes.resize(entry.size + 1);
  uint64_t got = 0;
  for (;;) {
    const zip_int64_t n = zip_fread(file.get(), bytes.data() + got, bytes.size() - got);
    if (n < 0) return refused("항목이 손상되었습니다: " + name + " (" + zip_file_strerror(file.get()) + ")");
    if (n == 0) break;
    got += static_cast<uint64_t>(n);
    if (got > entry.size) return refused("항목이 적힌 크기보다 큽니다: " + name);
  }
  if (got != entry.size) return refused("항목이 적힌 크기보다 작습니다: " + name);
  bytes.resize(got);
  return bytes;
}

bool write_new_file(const fs::path& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return false;
  const bool ok = write_all(fd, bytes) && ::fsync(fd) == 0;
  // close comes first in the expression so that it runs even after a failed write.
  return ::close(fd) == 0 && ok;
}

// Removes what this read wrote, so a refusal leaves the staging folder as found.
struct StagedFiles {
  fs::path staging;
  std::vector<fs::path> written;
  bool keep = false;
  ~StagedFiles() {
    if (keep) return;
    std::error_code ec;
    // In reverse order, so files go before the folder at the front; remove takes a folder only
    // when it is empty.
    for (auto it = written.rbegin(); it != written.rend(); ++it) fs::remove(*it, ec);
  }
};

std::optional<std::string> read_file_bytes(const fs::path& path, uint64_t limit) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> bytes = read_all(fd, limit);
  ::close(fd);
  return bytes;
}

}  // namespace

bool is_page_image_name(std::string_view name) { return is_student_name(name, ".png"); }

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr);
  return hex_lower(std::string_view(reinterpret_cast<const char*>(digest), size));
}

// Walks the chunks as well as matching the signature: each needs room for its data and a matching
// CRC, IHDR has to come first, at least one IDAT must appear, and IEND must end exactly at the
// last byte. The pixel data is not decompressed.
bool is_png_image(std::string_view bytes) {
  static constexpr std::string_view signature("\x89PNG\r\n\x1a\n", 8);
  if (bytes.size() < signature.size() || bytes.substr(0, 8) != signature) return false;
  size_t at = 8;
  bool first = true;
  bool has_data = false;
  // A chunk is 4 bytes of length, 4 of type, the data and 4 of CRC, so an empty one takes 12. This
  // bound also keeps the subtraction below from wrapping.
  while (at + 12 <= bytes.size()) {
    const uint32_t length = big_endian32(bytes, at);
    if (length > bytes.size() - at - 12) return false;
    const std::string_view type = bytes.substr(at + 4, 4);
    const uint32_t stored_crc = big_endian32(bytes, at + 8 + length);
    // The CRC covers type and data but not the length field, hence 4 more than length.
    const uLong crc = crc32(0, reinterpret_cast<const Bytef*>(bytes.data() + at + 4), length + 4);
    if (crc != stored_crc) return false;
    if (first) {
      if (type != "IHDR" || length != 13) return false;
      const uint32_t width = big_endian32(bytes, at + 8);
      const uint32_t height = big_endian32(bytes, at + 12);
      if (width == 0 || height == 0 || width > 100000 || height > 100000) return false;
      first = false;
    }
    if (type == "IDAT") has_data = true;
    at += 12 + length;
    if (type == "IEND") return has_data && at == bytes.size();
  }
  return false;
}

// Checks the start and end markers, then steps through the header segments up to the first scan. A
// frame header with non-zero dimensions must come before it; the scan data itself is not examined.
bool is_jpeg_image(std::string_view bytes) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(bytes[i]); };
  if (bytes.size() < 4 || byte(0) != 0xFF || byte(1) != 0xD8) return false;
  if (byte(bytes.size() - 2) != 0xFF || byte(bytes.size() - 1) != 0xD9) return false;
  size_t at = 2;
  bool has_frame = false;
  while (at + 4 <= bytes.size()) {
    if (byte(at) != 0xFF) return false;
    const unsigned char marker = byte(at + 1);
    if (marker == 0xFF) { ++at; continue; }  // fill byte
    if ((marker >= 0xD0 && marker <= 0xD7) || marker == 0x01) { at += 2; continue; }
    // The length counts its own two bytes but not the marker; a length of 16 moves on by 18.
    const size_t length = (size_t{byte(at + 2)} << 8) | byte(at + 3);
    if (length < 2 || at + 2 + length > bytes.size()) return false;
    // C0 to CF start a frame, except C4, C8 and CC, which have other uses in that range.
    if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC) {
      if (length < 8) return false;
      const size_t height = (size_t{byte(at + 5)} << 8) | byte(at + 6);
      const size_t width = (size_t{byte(at + 7)} << 8) | byte(at + 8);
      if (width == 0 || height == 0) return false;
      has_frame = true;
    }
    if (marker == 0xDA) return has_frame;  // the scan follows: the headers were whole
    at += 2 + length;
  }
  return false;
}

// Entries are only queued until zip_close writes the file, so an earlier return leaves the writing
// undone. Page images that cannot be read or are no PNG are listed in missing and do not fail the
// export.
Outcome<ExportedFile> write_exam_file(const Json& document, const fs::path& upload_folder, const fs::path& out_file) {
  int error = 0;
  ZipArchive archive(zip_open(out_file.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error));
  if (!archive) return ExamFailure{ExamFailureKind::Storage, "시험 파일을 만들 수 없습니다."};

  // libzip reads the buffers at zip_close: they live until then.
  std::deque<std::string> buffers;
  Json entries = Json::array();
  ExportedFile result;
  const auto add = [&](const std::string& name, std::string bytes, bool compress) -> bool {
    entries.push_back({{"name", name}, {"size", bytes.size()}, {"sha256", sha256_hex(bytes)}});
    // A deque keeps earlier strings at their address while it grows; the queued sources point into
    // them.
    buffers.push_back(std::move(bytes));
    zip_source_t* source = zip_source_buffer(archive.get(), buffers.back().data(), buffers.back().size(), 0);
    if (!source) return false;
    const zip_int64_t index = zip_file_add(archive.get(), name.c_str(), source, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
    // Only a successful zip_file_add takes over the source; on failure it still has to be freed
    // here.
    if (index < 0) {
      zip_source_free(source);
      return false;
    }
    const auto at = static_cast<zip_uint64_t>(index);
    // Puts the Unix mode in the upper 16 bits, where read_exam_file looks for the file type.
    zip_file_set_external_attributes(archive.get(), at, 0, ZIP_OPSYS_UNIX, (S_IFREG | 0644u) << 16);
    return zip_set_file_compression(archive.get(), at, compress ? ZIP_CM_DEFLATE : ZIP_CM_STORE, 0) == 0;
  };

  const auto storage_failure = [&] {
    return ExamFailure{ExamFailureKind::Storage, std::string("시험 파일을 만들 수 없습니다: ") + zip_strerror(archive.get())};
  };
  if (!add(EXAM_FILE_DOCUMENT, dump_pretty(document), true)) return storage_failure();

  std::set<std::string> seen;
  const Json& pages = document.contains("session") && document["session"].is_object() &&
                              document["session"].contains("pages") && document["session"]["pages"].is_array()
                          ? document["session"]["pages"]
                          : Json::array();
  for (const Json& page : pages) {
    if (!page.is_object() || !page.contains("filename") || !page["filename"].is_string()) continue;
    const std::string name = page["filename"].get<std::string>();
    // Names of another form, and repeats, are passed over without being reported as missing.
    if (!is_page_image_name(name) || !seen.insert(name).second) continue;
    std::optional<std::string> image = read_file_bytes(upload_folder / name, ExamFileLimits{}.max_image_bytes);
    if (!image || !is_png_image(*image)) {
      result.missing.push_back(name);
      continue;
    }
    if (!add(std::string(PAGES_PREFIX) + name, std::move(*image), false)) return storage_failure();
    ++result.images;
    // student_0a1b2c3d_7.png loses its 4-character extension and becomes student_0a1b2c3d_7.jpg. A
    // preview that is absent or no JPEG is just left out.
    const std::string thumb = name.substr(0, name.size() - 4) + ".jpg";
    std::optional<std::string> preview = read_file_bytes(upload_folder / UploadFolder::THUMBNAIL_FOLDER / thumb, ExamFileLimits{}.max_image_bytes);
    if (preview && is_jpeg_image(*preview)) {
      if (!add(std::string(THUMBS_PREFIX) + thumb, std::move(*preview), false)) return storage_failure();
      ++result.images;
    }
  }

  Json manifest = Json::object();
  manifest["format"] = EXAM_FILE_FORMAT;
  manifest["version"] = 1;
  manifest["exam_id"] = document.value("id", "");
  manifest["name"] = document.value("name", "");
  manifest["entries"] = std::move(entries);
  // Added directly rather than through add, since entries has been moved out and the manifest does
  // not list itself.
  buffers.push_back(dump_pretty(manifest));
  zip_source_t* source = zip_source_buffer(archive.get(), buffers.back().data(), buffers.back().size(), 0);
  if (!source || zip_file_add(archive.get(), EXAM_FILE_MANIFEST, source, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE) < 0) {
    if (source) zip_source_free(source);
    return storage_failure();
  }
  if (zip_close(archive.get()) != 0) return storage_failure();
  archive.release();  // closed: zip_close freed it
  return result;
}

Outcome<ReadExamFile> read_exam_file(const fs::path& zip_file, const fs::path& staging, const ExamFileLimits& limits) {
  int error = 0;
  ZipArchive archive(zip_open(zip_file.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &error));
  if (!archive) return refused("시험 파일이 아닙니다 (zip 파일로 읽을 수 없습니다).");
  const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
  if (count < 0) return refused("시험 파일이 아닙니다 (zip 파일로 읽을 수 없습니다).");
  if (static_cast<uint64_t>(count) > limits.max_entries) return refused("시험 파일의 항목이 너무 많습니다.");

  // Every check the directory allows, before anything is extracted.
  std::map<std::string, Entry> entries;
  uint64_t total = 0;
  for (zip_uint64_t index = 0; index < static_cast<zip_uint64_t>(count); ++index) {
    zip_stat_t stat;
    zip_stat_init(&stat);
    const char* raw = zip_get_name(archive.get(), index, ZIP_FL_ENC_RAW);
    if (!raw || zip_stat_index(archive.get(), index, ZIP_FL_ENC_RAW, &stat) != 0) return refused("시험 파일의 목록이 손상되었습니다.");
    const std::string name = raw;
    zip_uint8_t system = 0;
    zip_uint32_t attributes = 0;
    // Only entries marked as Unix have their mode examined; a type of 0 means none was recorded
    // and is let through.
    if (zip_file_get_external_attributes(archive.get(), index, 0, &system, &attributes) == 0 && system == ZIP_OPSYS_UNIX) {
      const mode_t type = (attributes >> 16) & S_IFMT;
      if (type == S_IFLNK) return refused("시험 파일에 링크 항목이 있습니다: " + escape_controls(name));
      if (type != 0 && type != S_IFREG && type != S_IFDIR) return refused("시험 파일에 일반 파일이 아닌 항목이 있습니다: " + escape_controls(name));
    }
    if (name == "pages/" || name == "thumbs/") continue;  // a folder entry some tools add
    std::optional<Entry> entry = classify(name);
    if (!entry) return refused(*refuse_name(name));
    // The empty entry reserves the name, so a second one is noticed at once; the real values
    // replace it after the size checks.
    if (!entries.emplace(name, Entry{}).second) return refused("같은 이름의 항목이 두 번 있습니다: " + name);
    if ((stat.valid & ZIP_STAT_SIZE) == 0 || (stat.valid & ZIP_STAT_COMP_SIZE) == 0) return refused("항목의 크기를 알 수 없습니다: " + name);
    if ((stat.valid & ZIP_STAT_ENCRYPTION_METHOD) && stat.encryption_method != ZIP_EM_NONE) return refused("암호가 걸린 항목은 읽을 수 없습니다: " + name);
    if ((stat.valid & ZIP_STAT_COMP_METHOD) && stat.comp_method != ZIP_CM_STORE && stat.comp_method != ZIP_CM_DEFLATE)
      return refused("지원하지 않는 압축 방식입니다: " + name);
    const uint64_t bound = entry->kind == Entry::Kind::Manifest   ? limits.max_manifest_bytes
                           : entry->kind == Entry::Kind::Document ? limits.max_document_bytes
                                                                  : limits.max_image_bytes;
    if (stat.size > bound) return refused("항목이 너무 큽니다: " + name);
    // Entries up to 4096 bytes are exempt. 5,000,000 bytes packed into 1,000 give a ratio of 5000
    // to hold against max_ratio; the max avoids dividing by zero.
    if (stat.size > 4096 && stat.size / std::max<uint64_t>(stat.comp_size, 1) > limits.max_ratio)
      return refused("압축이 비정상적으로 큰 항목이 있습니다 (압축 폭탄): " + name);
    total += stat.size;
    // Summed from declared sizes, which read_entry later enforces, so the limit holds for the
    // extracted bytes too.
    if (total > limits.max_total_bytes) return refused("시험 파일의 내용이 너무 큽니다.");
    entry->index = index;
    entry->size = stat.size;
    entries[name] = *entry;
  }
  const auto manifest_it = entries.find(EXAM_FILE_MANIFEST);
  const auto document_it = entries.find(EXAM_FILE_DOCUMENT);
  if (manifest_it == entries.end() || document_it == entries.end()) return refused("시험 파일이 아닙니다 (목록이나 시험 문서가 없습니다).");

  Outcome<std::string> manifest_text = read_entry(archive.get(), manifest_it->second, EXAM_FILE_MANIFEST);
  if (!manifest_text.ok()) return manifest_text.failure();
  Json manifest;
  try {
    manifest = read_json(manifest_text.value());
  } catch (const JsonReadError&) {
    return refused("시험 파일의 목록을 읽을 수 없습니다.");
  }
  if (!manifest.is_object() || manifest.value("format", Json()) != EXAM_FILE_FORMAT || !manifest.contains("entries") ||
      !manifest["entries"].is_array())
    return refused("시험 파일의 목록을 읽을 수 없습니다.");
  std::map<std::string, std::pair<uint64_t, std::string>> listed;
  for (const Json& item : manifest["entries"]) {
    // Unsigned only, so negative and fractional sizes are refused before the conversion.
    if (!item.is_object() || !item.contains("name") || !item["name"].is_string() || !item.contains("size") ||
        !item["size"].is_number_unsigned() || !item.contains("sha256") || !item["sha256"].is_string())
      return refused("시험 파일의 목록을 읽을 수 없습니다.");
    listed[item["name"].get<std::string>()] = {item["size"].get<uint64_t>(), item["sha256"].get<std::string>()};
  }
  // Checked both ways: this loop finds entries the manifest lacks or sizes differently, the next
  // finds listed names the archive lacks. The manifest itself is exempt because it cannot hold its
  // own hash.
  for (const auto& [name, entry] : entries) {
    if (name == EXAM_FILE_MANIFEST) continue;
    const auto it = listed.find(name);
    if (it == listed.end()) return refused("목록에 없는 항목이 있습니다: " + name);
    if (it->second.first != entry.size) return refused("항목의 크기가 목록과 다릅니다: " + name);
  }
  for (const auto& [name, _] : listed) {
    if (!entries.contains(name)) return refused("목록에 적힌 항목이 없습니다: " + escape_controls(name));
  }

  StagedFiles staged{staging, {}};
  ReadExamFile result;
  for (const auto& [name, entry] : entries) {
    if (name == EXAM_FILE_MANIFEST) continue;
    Outcome<std::string> bytes = read_entry(archive.get(), entry, name);
    if (!bytes.ok()) return bytes.failure();
    if (sha256_hex(bytes.value()) != listed[name].second) return refused("항목의 내용이 목록의 SHA-256 값과 다릅니다: " + name);
    if (entry.kind == Entry::Kind::Document) {
      try {
        result.document = read_json(bytes.value());
      } catch (const JsonReadError&) {
        return refused("시험 문서를 읽을 수 없습니다.");
      }
      continue;
    }
    const bool image = entry.kind == Entry::Kind::Page ? is_png_image(bytes.value()) : is_jpeg_image(bytes.value());
    if (!image) return refused("이미지가 아닌 쪽 파일이 있습니다: " + name);
    result.images.push_back(entry.relative);
    // With no staging folder the file is only checked; images still names what it holds.
    if (staging.empty()) continue;
    const fs::path target = staging / entry.relative;
    std::error_code ec;
    // The folder is recorded only when this read creates it, so one that was there before survives
    // a refusal.
    if (entry.kind == Entry::Kind::Thumbnail && !fs::exists(target.parent_path(), ec)) {
      fs::create_directory(target.parent_path(), ec);
      if (ec) return ExamFailure{ExamFailureKind::Storage, "이미지를 임시 폴더에 쓸 수 없습니다."};
      staged.written.push_back(target.parent_path());
      // [a, b, thumbs] becomes [thumbs, a, b]; the destructor goes backwards and reaches the
      // folder after the files recorded behind it.
      std::rotate(staged.written.begin(), staged.written.end() - 1, staged.written.end());  // removed last
    }
    if (!write_new_file(target, bytes.value())) return ExamFailure{ExamFailureKind::Storage, "이미지를 임시 폴더에 쓸 수 없습니다."};
    staged.written.push_back(target);
  }
  const Json& document = result.document;
  if (!document.is_object() || !document.contains("session") || !document["session"].is_object() ||
      !document.contains("id") || !document["id"].is_string())
    return refused("시험 문서의 형식이 맞지 않습니다.");
  staged.keep = true;
  return result;
}

}  // namespace quillfen
