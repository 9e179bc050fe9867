#include "services/config_manager/config_manager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

#include "common/log.h"
#include "common/fd_io.h"
#include "common/settings_defaults.h"

namespace quillfen {
namespace fs = std::filesystem;

const Json DEFAULT_CONFIG = [] {
  Json config = Json::object();
  config["api_keys"] = Json::array();
  config["current_model"] = DEFAULT_MODEL_NAME;
  config["rpm_per_key"] = DEFAULT_RPM_PER_KEY;
  config["custom_models"] = Json::array({DEFAULT_MODEL_NAME});
  return config;
}();

namespace {

std::string errno_text(const char* what) {
  return std::string(what) + ": " + std::strerror(errno);
}

// Reads a whole file; throws ConfigReadError with a readable description.
std::string read_whole_file(const fs::path& path) {
  std::error_code ec;
  if (fs::is_directory(path, ec)) throw ConfigReadError("폴더입니다: " + path.string());
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw ConfigReadError(errno_text("파일을 열 수 없습니다"));
  std::string text;
  char chunk[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      const std::string error = errno_text("파일을 읽을 수 없습니다");
      ::close(fd);
      throw ConfigReadError(error);
    }
    text.append(chunk, static_cast<size_t>(n));
  }
  ::close(fd);
  return text;
}

// mkstemp's six letters and digits after "." + the target's name + ".".
bool is_temporary_of(const std::string& name, const std::string& target) {
  const std::string prefix = "." + target + ".";
  if (name.size() != prefix.size() + 6 || name.compare(0, prefix.size(), prefix) != 0) return false;
  for (size_t i = prefix.size(); i < name.size(); ++i) {
    if (!std::isalnum(static_cast<unsigned char>(name[i]))) return false;
  }
  return true;
}

void sync_folder(const fs::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0 || ::fsync(fd) != 0) {
    // The new content is in place; only its survival of a power loss is in doubt.
    log_warning("[ConfigManager] 폴더 동기화 실패 (" + folder.string() + "): " + std::strerror(errno));
  }
  if (fd >= 0) ::close(fd);
}

// Only a definite "no such file" counts as missing: a folder that cannot be
// searched must not look like a first start.
bool file_exists(const fs::path& path) {
  std::error_code ec;
  const fs::file_status status = fs::status(path, ec);
  if (status.type() == fs::file_type::not_found) return false;
  if (ec) throw ConfigReadError("파일 정보를 읽을 수 없습니다: " + ec.message());
  return true;
}

}  // namespace

bool atomic_write_json(const fs::path& file_path, const Json& data) {
  const fs::path folder = fs::absolute(file_path).parent_path();
  fs::create_directories(folder);  // a failure here reaches the caller

  std::string temp_name = (folder / ("." + file_path.filename().string() + ".XXXXXX")).string();
  int fd = -1;
  try {
    // dump first: a value that cannot be written must not cost a temporary file.
    const std::string text = dump_pretty(data);
    fd = ::mkstemp(temp_name.data());  // creates the file 0600
    if (fd < 0) throw std::runtime_error(errno_text("임시 파일을 만들 수 없습니다"));
    if (!write_all(fd, text)) throw std::runtime_error(errno_text("쓰기 실패"));
    if (::fsync(fd) != 0) throw std::runtime_error(errno_text("fsync 실패"));
    const int closing = fd;
    fd = -1;
    if (::close(closing) != 0) throw std::runtime_error(errno_text("닫기 실패"));
    if (::rename(temp_name.c_str(), fs::path(file_path).c_str()) != 0) {
      throw std::runtime_error(errno_text("이름 바꾸기 실패"));
    }
    temp_name.clear();  // renamed: nothing left to remove
    // Without this a power loss can bring the old file back after the rename.
    sync_folder(folder);
    return true;
  } catch (const std::exception& error) {
    if (fd >= 0) ::close(fd);
    if (!temp_name.empty() && temp_name.find("XXXXXX") == std::string::npos) ::unlink(temp_name.c_str());
    log_error("[ConfigManager] 원자적 파일 저장 실패 (" + file_path.string() + "): " + error.what());
    return false;
  }
}

void remove_leftover_temporaries(const fs::path& file_path) {
  const fs::path folder = fs::absolute(file_path).parent_path();
  const std::string target = file_path.filename().string();
  std::error_code ec;
  for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (!is_temporary_of(it->path().filename().string(), target)) continue;
    std::error_code entry_ec;
    if (!it->is_regular_file(entry_ec) || it->is_symlink(entry_ec)) continue;
    fs::remove(it->path(), entry_ec);
  }
}

ConfigManager::ConfigManager(fs::path config_path, fs::path autosave_path)
    : config_path_(std::move(config_path)), autosave_path_(std::move(autosave_path)) {}

void ConfigManager::remove_leftover_temporaries() const {
  quillfen::remove_leftover_temporaries(config_path_);
  quillfen::remove_leftover_temporaries(autosave_path_);
}

Json ConfigManager::load_config() const {
  if (!file_exists(config_path_)) {
    save_config(DEFAULT_CONFIG);
    return DEFAULT_CONFIG;
  }
  const std::string text = read_whole_file(config_path_);
  try {
    Json record = read_json(text);
    if (!record.is_object()) throw std::runtime_error("최상위 값이 JSON 객체가 아닙니다");
    for (const auto& [key, value] : DEFAULT_CONFIG.items()) {
      if (!record.contains(key)) record[key] = value;
    }
    return record;
  } catch (const std::exception& error) {
    log_warning(std::string("[ConfigManager] config.json 로드 실패, 기본값 복원: ") + error.what());
    return DEFAULT_CONFIG;
  }
}

bool ConfigManager::save_config(const Json& data) const { return atomic_write_json(config_path_, data); }

Json ConfigManager::load_autosave() const {
  try {
    if (!file_exists(autosave_path_)) return Json::object();
    return read_json(read_whole_file(autosave_path_));
  } catch (const std::exception& error) {
    log_warning(std::string("[ConfigManager] temp_autosave.json 로드 실패: ") + error.what());
    return Json::object();
  }
}

bool ConfigManager::save_autosave(const Json& data) const { return atomic_write_json(autosave_path_, data); }

namespace {

// The per-answer maps of the session that a change may name, each {page: {question: value}}.
constexpr const char* CELL_MAPS[] = {"results", "earlier", "overrides", "confirmed"};

void apply_cell(Json& document, const Json& cell) {
  const std::string page = cell.at("page").get<std::string>();
  const std::string question = cell.at("question").get<std::string>();
  for (const char* map : CELL_MAPS) {
    if (!cell.contains(map)) continue;
    const Json& value = cell[map];
    if (value.is_null()) {
      if (document.contains(map) && document[map].is_object() && document[map].contains(page) &&
          document[map][page].is_object()) {
        document[map][page].erase(question);
      }
      continue;
    }
    if (!document.contains(map) || !document[map].is_object()) document[map] = Json::object();
    Json& rows = document[map];
    if (!rows.contains(page) || !rows[page].is_object()) rows[page] = Json::object();
    rows[page][question] = value;
  }
}

bool well_formed_changes(const Json& changes) {
  if (!changes.is_object()) return false;
  if (changes.contains("set") && !changes["set"].is_object()) return false;
  if (!changes.contains("cells")) return true;
  if (!changes["cells"].is_array()) return false;
  return std::all_of(changes["cells"].begin(), changes["cells"].end(), [](const Json& cell) {
    return cell.is_object() && cell.contains("page") && cell["page"].is_string() && cell.contains("question") &&
           cell["question"].is_string();
  });
}

}  // namespace

ConfigManager::ChangeOutcome ConfigManager::apply_autosave_changes(const Json& changes) const {
  if (!well_formed_changes(changes)) return ChangeOutcome::no_document;
  Json document;
  try {
    if (!file_exists(autosave_path_)) return ChangeOutcome::no_document;
    document = read_json(read_whole_file(autosave_path_));
  } catch (const std::exception& error) {
    log_warning(std::string("[ConfigManager] temp_autosave.json 로드 실패: ") + error.what());
    return ChangeOutcome::no_document;
  }
  if (!document.is_object()) return ChangeOutcome::no_document;
  if (changes.contains("set")) {
    for (const auto& [key, value] : changes["set"].items()) document[key] = value;
  }
  if (changes.contains("cells")) {
    for (const Json& cell : changes["cells"]) apply_cell(document, cell);
  }
  return atomic_write_json(autosave_path_, document) ? ChangeOutcome::saved : ChangeOutcome::unwritable;
}

}  // namespace quillfen
