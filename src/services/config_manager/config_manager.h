#pragma once
// The settings record ("config.json") and the front end's autosave document
// ("temp_autosave.json"). Every write replaces its file by one atomic rename;
// nothing is cached and no lock is taken.
#include <filesystem>
#include <stdexcept>

#include "common/json.h"

namespace quillfen {

// api_keys, current_model, rpm_per_key, custom_models — in that order.
// Callers copy it; nothing may change it.
extern const Json DEFAULT_CONFIG;

// Writes `data` to `file_path` through a same-folder temporary file (0600,
// flushed and fsynced, then renamed over the target). Returns false after
// logging when any of that fails; the target keeps its old content and no
// temporary file is left. A failure to create the folder throws.
bool atomic_write_json(const std::filesystem::path& file_path, const Json& data);

// Deletes the temporaries of `atomic_write_json` beside `file_path` that a
// killed process left behind (they may hold copies of the keys). Only safe
// while no write of that file runs.
void remove_leftover_temporaries(const std::filesystem::path& file_path);

// A settings file that exists but cannot be read (permission, I/O error, no
// descriptor left): never taken for a missing one, so nothing replaces it.
struct ConfigReadError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class ConfigManager {
 public:
  ConfigManager(std::filesystem::path config_path, std::filesystem::path autosave_path);

  // Missing file: written with the defaults, defaults returned. Not JSON or
  // not an object: defaults returned, file untouched. A file that is there
  // but cannot be read throws ConfigReadError. Missing default members are
  // appended to the returned record only.
  Json load_config() const;
  bool save_config(const Json& data) const;

  // Any JSON value; an absent or unreadable file reads as {}.
  Json load_autosave() const;
  bool save_autosave(const Json& data) const;

  enum class ChangeOutcome { saved, no_document, unwritable };
  // Applies what changed since the last save to the stored document, so a
  // large session is not sent whole for every few results: `changes` holds
  // "set" (top-level members replaced whole) and "cells" (answers, each
  // {"page", "question"} with any of "results", "earlier", "overrides",
  // "confirmed": the cell's new value, null to remove it). Nothing is written
  // when there is no stored object document to change or `changes` is malformed.
  ChangeOutcome apply_autosave_changes(const Json& changes) const;

  // At start, before any request can write: see remove_leftover_temporaries.
  void remove_leftover_temporaries() const;

  const std::filesystem::path& config_path() const { return config_path_; }
  const std::filesystem::path& autosave_path() const { return autosave_path_; }

 private:
  std::filesystem::path config_path_;
  std::filesystem::path autosave_path_;
};

}  // namespace quillfen
