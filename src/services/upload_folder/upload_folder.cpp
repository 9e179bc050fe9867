/*
 * Keeps the upload folder clear of files whose makers are finished. Files starting with "temp_"
 * are swept unless a path is registered as in flight, while hidden ".part" files go once the
 * process whose id they carry is gone. A TemporaryAnswerImage registers its path before it creates
 * the file and deletes the file before it releases the path, so a sweep on another thread finds
 * the file only while it is held. The mutex guards the map of held paths, not the folder itself.
 */
#include "services/upload_folder/upload_folder.h"

#include <openssl/rand.h>
#include <signal.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <system_error>

#include "common/log.h"
#include "common/text.h"

namespace quillfen {
namespace fs = std::filesystem;
namespace {

// Gives different spellings of one path the same map key: "up/../up/temp_a.png" and
// "up/temp_a.png" meet. Only the text is normalised; links are not resolved.
fs::path key_for(const fs::path& file) { return fs::absolute(file).lexically_normal(); }

bool ends_with(const std::string& text, std::string_view tail) {
  // The size test comes first because the unsigned subtraction would wrap for a text shorter than
  // the tail.
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

UploadFolder::UploadFolder(fs::path folder) : folder_(std::move(folder)) { fs::create_directories(folder_); }

void UploadFolder::remove_leftovers() {
  remove_orphaned_partials();
  remove_answer_images();
}

std::string UploadFolder::answer_image_name() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("난수를 만들 수 없습니다");
  // The high four bits become the version, 4: 0xAB turns into 0x4B.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
  // The top two bits become 10, the UUID variant: 0xFF turns into 0xBF.
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
  return "temp_" + hex_lower(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes)) + ".png";
}

bool UploadFolder::name_taken(const std::string& name) const {
  std::error_code ec;
  return fs::exists(fs::symlink_status(folder_ / name, ec));
}

void UploadFolder::hold(const fs::path& file) {
  std::lock_guard lock(in_flight_mutex_);
  ++in_flight_[key_for(file)];
}

void UploadFolder::release(const fs::path& file) {
  std::lock_guard lock(in_flight_mutex_);
  const auto it = in_flight_.find(key_for(file));
  // Erased at zero because in_flight tests only for presence. A path that was never held is
  // ignored.
  if (it != in_flight_.end() && --it->second <= 0) in_flight_.erase(it);
}

bool UploadFolder::in_flight(const fs::path& file) const {
  std::lock_guard lock(in_flight_mutex_);
  return in_flight_.count(key_for(file)) > 0;
}

void UploadFolder::cleanup_old_uploads() {
  std::error_code ec;
  if (!fs::is_directory(folder_, ec)) return;
  try {
    for (const auto& entry : fs::directory_iterator(folder_)) {
      const std::string name = entry.path().filename().string();
      if (name.rfind("temp_", 0) != 0) continue;
      std::error_code entry_ec;
      // is_regular_file follows links: a link to a regular file counts as one.
      if (!entry.is_regular_file(entry_ec) || entry_ec) continue;
      if (in_flight(entry.path())) continue;
      fs::remove(entry.path(), entry_ec);
    }
  } catch (const std::exception& e) {
    log_warning(std::string("[PdfService] 임시 파일 정리 중 예외 발생: ") + e.what());
  }
}

// Page images, thumbnails and document records being built when the whole application was killed:
// their worker is gone, and nothing else ever looks at them.
void UploadFolder::remove_orphaned_partials() {
  for (const fs::path& where : {folder_, folder_ / THUMBNAIL_FOLDER}) remove_orphaned_partials(where);
}

void UploadFolder::remove_orphaned_partials(const fs::path& where) {
  std::error_code ec;
  for (auto it = fs::directory_iterator(where, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const bool ours = name.rfind(".student_", 0) == 0 || name.rfind(".document_", 0) == 0;
    if (!ours || !ends_with(name, ".part")) continue;
    // 5 is the length of ".part": ".student_ab_0.png.4711.part" leaves "4711" as the digits.
    const std::string stem = name.substr(0, name.size() - 5);
    const std::string digits = stem.substr(stem.rfind('.') + 1);
    if (!is_decimal_digits(digits)) continue;
    const long pid = std::strtol(digits.c_str(), nullptr, 10);
    // Signal 0 delivers nothing and only probes the process. ESRCH alone proves it gone; EPERM
    // means it runs under another user, so its file stays.
    if (::kill(pid_t(pid), 0) != 0 && errno == ESRCH) {
      std::error_code ignored;
      fs::remove(it->path(), ignored);
    }
  }
}

// Does not consult the held paths, so it must run before any grading request has an image here.
void UploadFolder::remove_answer_images() {
  std::error_code ec;
  for (auto it = fs::directory_iterator(folder_, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::error_code entry_ec;
    if (name.rfind("temp_", 0) != 0 || !ends_with(name, ".png") || !it->is_regular_file(entry_ec)) continue;
    fs::remove(it->path(), entry_ec);
  }
}

TemporaryAnswerImage::TemporaryAnswerImage(UploadFolder& folder, std::string_view bytes)
    : folder_(folder), file_(folder.path() / UploadFolder::answer_image_name()) {
  folder_.hold(file_);
  std::ofstream out(file_, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Closing flushes the buffer, so a full disk may show only now; the stream is tested after it.
  out.close();
  if (!out) {
    // The destructor does not run for an object whose constructor throws, so both of its steps are
    // done here.
    remove_file();
    folder_.release(file_);
    throw std::runtime_error("답안 이미지를 저장할 수 없습니다: " + file_.string());
  }
}

// Deleted before it is released, so the sweep never meets it unheld.
TemporaryAnswerImage::~TemporaryAnswerImage() {
  remove_file();
  folder_.release(file_);
}

void TemporaryAnswerImage::remove_file() const {
  std::error_code ignored;
  fs::remove(file_, ignored);
}

}  // namespace quillfen
