/*
 * Keeps one process-wide, mutex-guarded count of registrations per normalized path, shared by all
 * callers.
 */
#include "services/in_flight_files.h"

#include <map>
#include <mutex>

namespace quillfen {
namespace fs = std::filesystem;
namespace {

std::mutex registry_mutex;
// Counted, so two registrations of one name need two removals.
std::map<fs::path, int> registry;

// Makes "a/../b.png" and "b.png" one key; symlinks are not resolved, and a relative path depends
// on the current directory at each call.
fs::path key_for(const fs::path& file) { return fs::absolute(file).lexically_normal(); }

}  // namespace

InFlightFiles& InFlightFiles::instance() {
  static InFlightFiles files;
  return files;
}

void InFlightFiles::add(const fs::path& file) {
  std::lock_guard lock(registry_mutex);
  ++registry[key_for(file)];
}

void InFlightFiles::remove(const fs::path& file) {
  std::lock_guard lock(registry_mutex);
  const auto it = registry.find(key_for(file));
  // An unknown path is ignored; erasing at zero lets contains() test mere presence.
  if (it != registry.end() && --it->second <= 0) registry.erase(it);
}

bool InFlightFiles::contains(const fs::path& file) const {
  std::lock_guard lock(registry_mutex);
  return registry.count(key_for(file)) > 0;
}

}  // namespace quillfen
