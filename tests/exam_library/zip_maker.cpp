/*
 * Builds exam zips for tests in layers: exam_document makes the JSON, write_exam_zip turns it and
 * the page images into entries plus a manifest computed from them, and write_zip stores the list
 * through libzip. The tamper hook runs after the manifest is computed, so an entry it changes no
 * longer agrees with the manifest unless the hook updates that too. tree_of gives a sorted listing
 * that can be compared before and after an operation.
 */
#include "exam_library/zip_maker.h"

#include <zip.h>

#include <algorithm>
#include <deque>
#include <stdexcept>

#include "services/exam_library/exam_file.h"

namespace quillfen::testing {
namespace fs = std::filesystem;

void write_zip(const fs::path& file, const std::vector<ZipEntry>& entries) {
  int error = 0;
  zip_t* archive = zip_open(file.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (!archive) throw std::runtime_error("zip_open");
  for (const ZipEntry& entry : entries) {
    // The final 0 leaves the buffer with the caller, and libzip reads it only in zip_close, so
    // `entries` must stay alive and unchanged until then.
    zip_source_t* source = zip_source_buffer(archive, entry.bytes.data(), entry.bytes.size(), 0);
    const zip_int64_t index = zip_file_add(archive, entry.name.c_str(), source, ZIP_FL_ENC_RAW);
    if (index < 0) throw std::runtime_error(std::string("zip_file_add: ") + zip_strerror(archive));
    // Unix mode bits sit in the upper half of the attributes: 0100644 becomes 0x81A40000.
    zip_file_set_external_attributes(archive, index, 0, ZIP_OPSYS_UNIX, entry.mode << 16);
    zip_set_file_compression(archive, index, entry.deflate ? ZIP_CM_DEFLATE : ZIP_CM_STORE, 9);
  }
  if (zip_close(archive) != 0) throw std::runtime_error(std::string("zip_close: ") + zip_strerror(archive));
}

Json manifest_for(const std::vector<ZipEntry>& entries) {
  Json list = Json::array();
  for (const ZipEntry& entry : entries) {
    // A manifest cannot hold its own hash; skipping it also lets a tamper hook call this on the
    // full list.
    if (entry.name == EXAM_FILE_MANIFEST) continue;
    list.push_back({{"name", entry.name}, {"size", entry.bytes.size()}, {"sha256", sha256_hex(entry.bytes)}});
  }
  return {{"format", EXAM_FILE_FORMAT}, {"version", 1}, {"entries", list}};
}

Json exam_document(const std::string& id, const std::string& name, const std::vector<std::string>& pages) {
  Json page_list = Json::array();
  Json results = Json::object();
  for (size_t i = 0; i < pages.size(); ++i) {
    page_list.push_back({{"id", i + 1}, {"filename", pages[i]}});
    // Scores cycle through 0 to 5, so the seventh page scores 0 again and none exceeds max_score.
    results[std::to_string(i + 1)] = {{"q1", {{"score", static_cast<int>(i % 6)}, {"reason", "이유"}}}};
  }
  Json session = {{"version", 1},
                  {"questions", Json::array({{{"id", "q1"}, {"name", "1번"}, {"max_score", 5}, {"region", {{"x", 0.1}, {"y", 0.1}, {"w", 0.5}, {"h", 0.2}}}}})},
                  {"pages", page_list},
                  {"results", results},
                  {"overrides", Json::object()},
                  {"confirmed", Json::object()}};
  return {{"format", "quillfen-exam"}, {"version", 1}, {"id", id}, {"name", name}, {"created_at", 1000},
          {"updated_at", 2000}, {"summary", Json::object()}, {"session", session}};
}

void write_exam_zip(const fs::path& file, const Json& document,
                    const std::vector<std::pair<std::string, std::string>>& page_images,
                    const std::function<void(std::vector<ZipEntry>&)>& tamper) {
  std::vector<ZipEntry> entries{{EXAM_FILE_DOCUMENT, dump_pretty(document), true}};
  for (const auto& [name, bytes] : page_images) entries.push_back({"pages/" + name, bytes});
  entries.push_back({EXAM_FILE_MANIFEST, dump_pretty(manifest_for(entries)), true});
  if (tamper) tamper(entries);
  write_zip(file, entries);
}

std::vector<std::string> tree_of(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    std::string line = fs::relative(entry.path(), folder).string();
    if (entry.is_regular_file()) line += " " + std::to_string(entry.file_size());
    names.push_back(line);
  }
  // Directory iteration has no fixed order, so only sorted listings compare equal.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace quillfen::testing
