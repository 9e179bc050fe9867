/*
 * Keeps windows as records in a map and carries out window operations by changing those records
 * under one recursive mutex. Operations such as show and resize go through _change, which takes
 * the lock, finds the live window, applies any injected failure and then changes the record. The
 * helpers _check, _live and _close take no lock themselves and rely on the caller holding it. A
 * closed window stays in the map with alive false, so its scripts and last state can still be
 * read.
 */
#include "app/window/headless_window_layer.h"

#include <tuple>

#include <algorithm>

namespace quillfen {

// The mutex is recursive, so the block may call this layer's operations on the same thread while
// other threads wait for it to return.
void HeadlessWindowLayer::serialized(const std::function<void()>& block) {
  std::lock_guard lock(mutex_);
  block();
}

void HeadlessWindowLayer::_check(WindowOp op) const {
  const auto failure = failures_.find(op);
  if (failure != failures_.end()) throw WindowError(failure->second);
}

HeadlessWindow& HeadlessWindowLayer::_live(WindowId id) {
  const auto found = windows_.find(id);
  if (found == windows_.end() || !found->second.alive) throw WindowError("창이 더 이상 없습니다");
  return found->second;
}

void HeadlessWindowLayer::set_screen_area(ScreenArea area) {
  std::lock_guard lock(mutex_);
  screen_area_ = area;
}

// The failure check comes first, so a refused creation leaves no record and uses up no id. Ids
// start at 1 and are not reused.
WindowId HeadlessWindowLayer::create_window(const WindowParams& params) {
  std::lock_guard lock(mutex_);
  _check(WindowOp::Create);
  HeadlessWindow window;
  window.params = fit_to_screen(params, screen_area_);
  window.width = window.params.width;
  window.height = window.params.height;
  window.maximized = params.maximized;
  window.visible = true;
  const WindowId id = next_id_++;
  windows_.emplace(id, std::move(window));
  return id;
}

void HeadlessWindowLayer::show(WindowId id) {
  _change(id, WindowOp::Show, [](HeadlessWindow& window) { window.visible = true; });
}

void HeadlessWindowLayer::restore(WindowId id) {
  _change(id, WindowOp::Restore, [](HeadlessWindow& window) {
    window.maximized = false;
    window.minimized = false;
  });
}

void HeadlessWindowLayer::minimize(WindowId id) {
  _change(id, WindowOp::Minimize, [](HeadlessWindow& window) { window.minimized = true; });
}

void HeadlessWindowLayer::maximize(WindowId id) {
  _change(id, WindowOp::Maximize, [](HeadlessWindow& window) {
    window.maximized = true;
    window.minimized = false;
  });
}

// The bounds are the params as fitted at creation and the screen area as it is now, which
// set_screen_area may have changed since.
void HeadlessWindowLayer::resize(WindowId id, int width, int height) {
  _change(id, WindowOp::Resize, [this, width, height](HeadlessWindow& window) {
    std::tie(window.width, window.height) = bounded_size(window.params, screen_area_, width, height);
  });
}

// The hook runs on the calling thread with the lock held. A veto leaves the record untouched;
// otherwise the hook is dropped once it has answered.
bool HeadlessWindowLayer::_close(WindowId id) {
  HeadlessWindow& window = _live(id);
  const auto hook = hooks_.find(id);
  if (hook != hooks_.end() && hook->second && !hook->second()) return false;
  window.alive = false;
  window.visible = false;
  hooks_.erase(id);
  return true;
}

// Here an injected failure is thrown even for a window already gone, the reverse of the order in
// _change. A veto becomes a WindowError, where user_close returns false.
void HeadlessWindowLayer::destroy(WindowId id) {
  std::lock_guard lock(mutex_);
  _check(WindowOp::Destroy);
  const auto found = windows_.find(id);
  if (found == windows_.end() || !found->second.alive) return;
  if (!_close(id)) throw WindowError("창 닫기가 거부되었습니다");
}

void HeadlessWindowLayer::run_script(WindowId id, const std::string& script) {
  std::lock_guard lock(mutex_);
  HeadlessWindow& window = _live(id);
  _check(WindowOp::RunScript);
  window.scripts.push_back(script);
  scripts_changed_.notify_all();
  // Called after the script is recorded and with the lock still held, so a listener that looks at
  // the window already finds this script there.
  if (script_listener_) script_listener_(id, script);
}

void HeadlessWindowLayer::set_closing_hook(WindowId id, ClosingHook hook) {
  std::lock_guard lock(mutex_);
  _live(id);
  hooks_[id] = std::move(hook);
}

void HeadlessWindowLayer::open_in_browser(const std::string& url) {
  std::lock_guard lock(mutex_);
  _check(WindowOp::OpenInBrowser);
  opened_urls_.push_back(url);
}

void HeadlessWindowLayer::fail(WindowOp op, const std::string& description) {
  std::lock_guard lock(mutex_);
  failures_[op] = description;
}

void HeadlessWindowLayer::clear_failures() {
  std::lock_guard lock(mutex_);
  failures_.clear();
}

// No _check here: a failure injected for Destroy does not stop the user's gesture.
bool HeadlessWindowLayer::user_close(WindowId id) {
  std::lock_guard lock(mutex_);
  return _close(id);
}

void HeadlessWindowLayer::user_maximize(WindowId id) {
  std::lock_guard lock(mutex_);
  _live(id).maximized = true;
}

void HeadlessWindowLayer::set_script_listener(ScriptListener listener) {
  std::lock_guard lock(mutex_);
  script_listener_ = std::move(listener);
}

// Counts the scripts since creation, so ones run before the call satisfy it too. Do not call it
// inside serialized(): the wait gives up one level of the recursive lock, and run_script on
// another thread would stay blocked.
bool HeadlessWindowLayer::wait_for_scripts(WindowId id, size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return scripts_changed_.wait_for(lock, timeout, [&] {
    const auto found = windows_.find(id);
    return found != windows_.end() && found->second.scripts.size() >= count;
  });
}

std::optional<HeadlessWindow> HeadlessWindowLayer::window(WindowId id) const {
  std::lock_guard lock(mutex_);
  const auto found = windows_.find(id);
  if (found == windows_.end()) return std::nullopt;
  return found->second;
}

// The map is ordered by id and ids only grow, which gives oldest first.
std::vector<WindowId> HeadlessWindowLayer::alive_windows() const {
  std::lock_guard lock(mutex_);
  std::vector<WindowId> ids;
  for (const auto& [id, window] : windows_) {
    if (window.alive) ids.push_back(id);
  }
  return ids;
}

std::vector<std::string> HeadlessWindowLayer::opened_urls() const {
  std::lock_guard lock(mutex_);
  return opened_urls_;
}

}  // namespace quillfen
