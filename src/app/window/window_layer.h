#pragma once
// The window toolkit behind a small interface: the Qt shell implements it
// with real frameless web-view windows, and HeadlessWindowLayer stands in
// where there is no display (tests, the test server).
//
// Every operation may be called from any thread. A failing operation throws
// WindowError, whose text is the description that callers log and answer.
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>

namespace quillfen {

class AppApi;

// 0 is never a window.
using WindowId = std::uint64_t;

struct WindowError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct WindowParams {
  std::string title;
  std::string url;
  int width = 0;
  int height = 0;
  int min_width = 0;
  int min_height = 0;
  bool frameless = true;
  // Dragging anywhere in the page never moves the window; only the page's
  // title bar does.
  bool easy_drag = false;
  bool resizable = true;
  // Shown maximised at once (the main window, when it was left maximised).
  bool maximized = false;
  // The program ends once this window is gone (the main window).
  bool ends_program = false;
  // The object that the page's scripts reach as "AppApi"; none for no bridge.
  AppApi* bridge = nullptr;
};

// The free area of a screen (without panels); 0 where it is not known.
struct ScreenArea {
  int width = 0;
  int height = 0;
};

// A window's minimum and first size on a screen: never larger than its free
// area, where a window could not be shown whole, and otherwise as asked.
WindowParams fit_to_screen(WindowParams params, ScreenArea area);

// A size asked for by a script, kept within the window's minimum and the
// screen's free area.
std::pair<int, int> bounded_size(const WindowParams& fitted, ScreenArea area, int width, int height);

// Answers whether a close may go ahead (true) or is vetoed (false).
using ClosingHook = std::function<bool()>;

class WindowLayer {
 public:
  virtual ~WindowLayer() = default;

  // Runs `block` with every other window operation held off, so that an
  // operation of several steps cannot interleave with another halfway.
  // Calls may nest; operations inside `block` run as usual.
  virtual void serialized(const std::function<void()>& block) = 0;

  virtual WindowId create_window(const WindowParams& params) = 0;
  virtual void show(WindowId id) = 0;
  virtual void restore(WindowId id) = 0;
  virtual void minimize(WindowId id) = 0;
  virtual void maximize(WindowId id) = 0;
  virtual void resize(WindowId id, int width, int height) = 0;
  // Closes the window (its closing hook is asked first) and destroys it. A
  // window that is already gone counts as destroyed.
  virtual void destroy(WindowId id) = 0;
  // Runs a script in the window's page; its result is not used.
  virtual void run_script(WindowId id, const std::string& script) = 0;
  // Asked before the window closes, for whatever reason.
  virtual void set_closing_hook(WindowId id, ClosingHook hook) = 0;
  // Hands an address to the system's default-browser launcher.
  virtual void open_in_browser(const std::string& url) = 0;
};

}  // namespace quillfen
