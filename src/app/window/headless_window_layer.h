#pragma once
// The window layer without a display: windows are records of what a real
// toolkit would show. Tests drive it as the user would (a close gesture, a
// system maximise), let chosen operations fail, and watch the scripts that
// pages are asked to run and the addresses handed to the browser.
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/window/window_layer.h"

namespace quillfen {

enum class WindowOp { Create, Show, Restore, Minimize, Maximize, Resize, Destroy, RunScript, OpenInBrowser };

struct HeadlessWindow {
  WindowParams params;
  int width = 0;
  int height = 0;
  bool visible = false;
  bool maximized = false;
  bool minimized = false;
  bool alive = true;
  std::vector<std::string> scripts;
};

class HeadlessWindowLayer : public WindowLayer {
 public:
  // Called for every script a page is asked to run, as the page would see it.
  using ScriptListener = std::function<void(WindowId, const std::string&)>;

  void serialized(const std::function<void()>& block) override;
  WindowId create_window(const WindowParams& params) override;
  void show(WindowId id) override;
  void restore(WindowId id) override;
  void minimize(WindowId id) override;
  void maximize(WindowId id) override;
  void resize(WindowId id, int width, int height) override;
  void destroy(WindowId id) override;
  void run_script(WindowId id, const std::string& script) override;
  void set_closing_hook(WindowId id, ClosingHook hook) override;
  void open_in_browser(const std::string& url) override;

  // From now on `op` fails with `description` (until clear_failures).
  void fail(WindowOp op, const std::string& description);
  void clear_failures();

  // The user's gestures, outside the program: a close request that asks the
  // closing hook (true when the window closed), and a system maximise.
  bool user_close(WindowId id);
  void user_maximize(WindowId id);

  // The screen's free area that new windows and resizes are fitted to.
  void set_screen_area(ScreenArea area);

  void set_script_listener(ScriptListener listener);
  // Waits until the window has been asked to run `count` scripts; false on timeout.
  bool wait_for_scripts(WindowId id, size_t count, std::chrono::milliseconds timeout);

  std::optional<HeadlessWindow> window(WindowId id) const;
  // Windows created and not destroyed, oldest first.
  std::vector<WindowId> alive_windows() const;
  std::vector<std::string> opened_urls() const;

 private:
  HeadlessWindow& _live(WindowId id);
  void _check(WindowOp op) const;
  // One operation on a live window: a missing window is reported before an
  // injected failure, as the real layer does.
  template <typename Change>
  void _change(WindowId id, WindowOp op, Change change) {
    std::lock_guard lock(mutex_);
    HeadlessWindow& window = _live(id);
    _check(op);
    change(window);
  }
  // Closes after asking the hook; false when the hook vetoed.
  bool _close(WindowId id);

  mutable std::recursive_mutex mutex_;
  std::condition_variable_any scripts_changed_;
  std::map<WindowId, HeadlessWindow> windows_;
  std::map<WindowId, ClosingHook> hooks_;
  std::map<WindowOp, std::string> failures_;
  std::vector<std::string> opened_urls_;
  ScriptListener script_listener_;
  ScreenArea screen_area_;
  WindowId next_id_ = 1;
};

}  // namespace quillfen
