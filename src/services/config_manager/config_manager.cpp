/*
 * Loads and saves two JSON files, the settings record and the autosave document, with each save
 * going through atomic_write_json. A missing settings file is created from DEFAULT_CONFIG, while
 * one that exists but cannot be read raises ConfigReadError instead of yielding defaults. The
 * autosave side is more lenient and turns read failures into an empty object.
 * apply_autosave_changes reads the stored document, merges the changes into it and writes the
 * whole back; no lock spans these steps, so callers must keep other writes of that file from
 * overlapping.
 */
#include "services/config_manager/config_manager.h"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "common/log.h"
#include "common/settings_defaults.h"
#include "platform/durable_file.h"
#include "platform/path_text.h"

namespace quillfen {
namespace fs = std::filesystem;

// load_config walks these members to fill gaps, so a member added here also appears in older
// records when they are loaded.
const Json DEFAULT_CONFIG = [] {
  Json config = Json::object();
  config["api_keys"] = Json::array();
  config["current_model"] = DEFAULT_MODEL_NAME;
  config["rpm_per_key"] = DEFAULT_RPM_PER_KEY;
  config["custom_models"] = Json::array({DEFAULT_MODEL_NAME});
  return config;
}();

namespace {

using platform::path_to_utf8;

// Reads a whole file; throws ConfigReadError with a readable description.
std::string read_whole_file(const fs::path& path) {
  std::error_code ec;
  if (fs::is_directory(path, ec)) throw ConfigReadError("폴더입니다: " + path_to_utf8(path));
  platform::ReadResult read = platform::read_whole_file(path);
  if (read.status != platform::ReadStatus::ok) throw ConfigReadError(read.error);
  // A member is not moved implicitly on return; without this the whole text would be copied.
  return std::move(read.bytes);
}

// Only a definite "no such file" counts as missing: a folder that cannot be
// searched must not look like a first start.
bool file_exists(const fs::path& path) {
  std::error_code ec;
  const fs::file_status status = fs::status(path, ec);
  // Tested before ec, because the library may set ec for a missing file as well.
  if (status.type() == fs::file_type::not_found) return false;
  if (ec) throw ConfigReadError("파일 정보를 읽을 수 없습니다: " + ec.message());
  return true;
}

}  // namespace

bool atomic_write_json(const fs::path& file_path, const Json& data) {
  // A bare "config.json" has an empty parent; making it absolute first yields a real folder to
  // create and write in.
  const fs::path folder = fs::absolute(file_path).parent_path();
  fs::create_directories(folder);  // a failure here reaches the caller
  std::string error;
  try {
    // dump first: a value that cannot be written must not cost a temporary file.
    const std::string text = dump_pretty(data);
    platform::WriteOptions options;
    options.access = platform::Access::owner_only;  // it may hold the keys
    options.sync_folder = true;
    const platform::WriteResult result = platform::write_file_durably(folder / file_path.filename(), text, options);
    if (result.written) {
      if (!result.folder_sync_error.empty()) {
        // The new content is in place; only its survival of a power loss is in doubt.
        log_warning("[ConfigManager] 폴더 동기화 실패 (" + path_to_utf8(folder) + "): " + result.folder_sync_error);
      }
      return true;
    }
    error = result.error;
  } catch (const std::exception& failure) {
    error = failure.what();
  }
  log_error("[ConfigManager] 원자적 파일 저장 실패 (" + path_to_utf8(file_path) + "): " + error);
  return false;
}

void remove_leftover_temporaries(const fs::path& file_path) {
  const fs::path folder = fs::absolute(file_path).parent_path();
  const std::string target = path_to_utf8(file_path.filename());
  std::error_code ec;
  // A folder that cannot be opened, or an error while stepping, simply ends the loop.
  for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (!platform::is_random_temporary_of(path_to_utf8(it->path().filename()), target)) continue;
    std::error_code entry_ec;
    // is_regular_file follows links, so the second test is what keeps a link from being removed.
    if (!it->is_regular_file(entry_ec) || it->is_symlink(entry_ec)) continue;
    fs::remove(it->path(), entry_ec);
  }
}

ConfigManager::ConfigManager(fs::path config_path, fs::path autosave_path)
    : config_path_(std::move(config_path)), autosave_path_(std::move(autosave_path)) {}

void ConfigManager::remove_leftover_temporaries() const {
  // Qualified, since the plain name would find this member function instead.
  quillfen::remove_leftover_temporaries(config_path_);
  quillfen::remove_leftover_temporaries(autosave_path_);
}

Json ConfigManager::load_config() const {
  if (!file_exists(config_path_)) {
    save_config(DEFAULT_CONFIG);
    return DEFAULT_CONFIG;
  }
  // Stays outside the try: caught below, a ConfigReadError would turn into defaults, and a later
  // save could then replace the real settings.
  const std::string text = read_whole_file(config_path_);
  try {
    Json record = read_json(text);
    if (!record.is_object()) throw std::runtime_error("최상위 값이 JSON 객체가 아닙니다");
    // Only absent top-level members are filled; one that is present keeps its value, even null.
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

// Writes one answer into each map the cell names. With page "3", question "2" and "results" of 5,
// an empty document becomes {"results": {"3": {"2": 5}}}. The at and get calls rely on
// well_formed_changes having passed.
void apply_cell(Json& document, const Json& cell) {
  const std::string page = cell.at("page").get<std::string>();
  const std::string question = cell.at("question").get<std::string>();
  for (const char* map : CELL_MAPS) {
    if (!cell.contains(map)) continue;
    const Json& value = cell[map];
    if (value.is_null()) {
      // Checked level by level because [] on a mutable object inserts missing keys; removing an
      // absent answer thus leaves the document as it was. The page's row stays even when it
      // becomes empty.
      if (document.contains(map) && document[map].is_object() && document[map].contains(page) &&
          document[map][page].is_object()) {
        document[map][page].erase(question);
      }
      continue;
    }
    // A value of the wrong kind in the way is replaced by an empty object.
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
  // Applied before the cells, so that a cell changes the map just set rather than being
  // overwritten by it.
  if (changes.contains("set")) {
    for (const auto& [key, value] : changes["set"].items()) document[key] = value;
  }
  if (changes.contains("cells")) {
    for (const Json& cell : changes["cells"]) apply_cell(document, cell);
  }
  return atomic_write_json(autosave_path_, document) ? ChangeOutcome::saved : ChangeOutcome::unwritable;
}

}  // namespace quillfen
