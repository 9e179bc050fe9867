/*
 * Gives tests scratch folders, binary whole-file reads and writes, sorted folder listings,
 * captured log lines and the source and build roots. Reads and writes throw when a file cannot be
 * opened, so a broken setup does not pass for an empty file. Captured lines live in one
 * process-wide list behind a mutex, filled by the sink that LogCapture installs and removes; a
 * second capture started meanwhile would clear the first one's lines.
 */
#include "support/files.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include "common/log.h"
#include "platform/path_text.h"
#include "platform/scratch_folder.h"

namespace quillfen::testing {
namespace fs = std::filesystem;

TempDir::TempDir() : path_(platform::make_private_folder("quillfen-test-")) {
  // Throwing from the constructor means the destructor does not run, so no cleanup starts from an
  // empty path.
  if (path_.empty()) throw std::runtime_error("cannot make a temporary folder");
}

fs::path TempDir::operator/(const std::string& name) const { return path_ / platform::path_from_utf8(name); }

TempDir::~TempDir() {
  std::error_code ec;
  // Tests may leave read-only folders behind; make them writable first.
  for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::recursive_directory_iterator(); ++it) {
    // The iterator enters a folder only on the next increment, so rights added here come in time
    // for listing it and for the removal below.
    if (it->is_directory(ec)) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  fs::remove_all(path_, ec);
}

std::string read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + platform::path_to_utf8(file));
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

void write_file(const fs::path& file, const std::string& bytes) {
  fs::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << bytes;
  if (!out) throw std::runtime_error("cannot write " + platform::path_to_utf8(file));
}

std::vector<std::string> list_names(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(platform::path_to_utf8(entry.path().filename()));
  // Directory order is unspecified; sorting lets tests compare with a fixed list.
  std::sort(names.begin(), names.end());
  return names;
}

namespace {
std::mutex capture_mutex;
std::vector<std::string> captured;
void capture_line(std::string_view line) {
  std::lock_guard lock(capture_mutex);
  captured.emplace_back(line);
}
}  // namespace

LogCapture::LogCapture() {
  {
    std::lock_guard lock(capture_mutex);
    captured.clear();
  }
  set_log_sink(&capture_line);
}

LogCapture::~LogCapture() { set_log_sink(nullptr); }

std::vector<std::string> LogCapture::lines() const {
  std::lock_guard lock(capture_mutex);
  return captured;
}

bool LogCapture::contains(const std::string& fragment) const {
  // Searches a copy, so the lock is not held meanwhile; a fragment has to lie within one logged
  // line.
  const auto all = lines();
  return std::any_of(all.begin(), all.end(), [&](const std::string& line) { return line.find(fragment) != std::string::npos; });
}

fs::path source_dir() {
  // The environment variable takes precedence over the path compiled in.
  if (const char* dir = std::getenv("QUILLFEN_SOURCE_DIR")) return dir;
  return QUILLFEN_SOURCE_DIR;
}

fs::path build_dir() {
  if (const char* dir = std::getenv("QUILLFEN_BUILD_DIR")) return dir;
  return fs::current_path();
}

}  // namespace quillfen::testing
