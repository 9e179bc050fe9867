#pragma once
// The window state, the script bridge's operations and the close
// confirmation. The bridge (in the Qt shell) and the HTTP twins
// (window_routes.cpp) are thin callers of AppApi; every window operation
// goes through a WindowLayer.
//
// The operations may arrive on any thread: bridge calls, request threads
// and close-confirmation threads. Each runs whole inside the layer's
// serialized(), so two toggles or two opens never interleave halfway.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/window/window_layer.h"
#include "common/json.h"

namespace quillfen {

inline constexpr int MIN_WIDTH = 1270;
inline constexpr int MIN_HEIGHT = 800;

inline constexpr const char* MAIN_WINDOW_TITLE = "서술형 채점 프로그램";
inline constexpr const char* REF_WINDOW_TITLE = "참고 기준";
inline constexpr const char* LOCAL_SERVER_URL = "http://127.0.0.1:5000";
// The program's own web page, opened when no address is given.
inline constexpr const char* DEFAULT_EXTERNAL_URL = "https://quillfen.github.io/";

// The script that starts the page's own close confirmation, when it has one.
inline constexpr const char* EXIT_MODAL_SCRIPT = "if(typeof openExitModal === 'function') openExitModal();";
inline constexpr std::chrono::milliseconds EXIT_MODAL_DELAY{100};

struct WindowState {
  std::optional<WindowId> window;
  std::optional<WindowId> ref_window;
  bool allow_exit = false;
  // The shell's own record; never read back from the window.
  bool is_window_maximized = false;
};

struct AppApiOptions {
  std::string server_url = LOCAL_SERVER_URL;
  std::string default_external_url = DEFAULT_EXTERNAL_URL;
  // How the close confirmation waits before it asks the page.
  std::function<void(std::chrono::milliseconds)> sleep = [](std::chrono::milliseconds d) {
    std::this_thread::sleep_for(d);
  };
  // Where the main window's maximised state is kept between runs, so that it
  // comes back as it was left; empty: not kept.
  std::filesystem::path window_state_file;
};

// The kept maximised state; false when the file is missing or unreadable.
bool read_window_maximized(const std::filesystem::path& file);
bool write_window_maximized(const std::filesystem::path& file, bool maximized);

WindowParams main_window_params(const AppApiOptions& options, AppApi* bridge);
WindowParams ref_window_params(const AppApiOptions& options, AppApi* bridge);

// A window dimension as scripts give it: a number (its fraction cut toward
// zero) or the decimal text of a whole number. Throws std::invalid_argument
// with a description for anything else.
int to_whole_number(const Json& value);

// Whether `url` is an http or https address with a host: the only kind that
// is handed to the default browser.
bool is_web_address(const std::string& url);

class AppApi {
 public:
  // Without a layer the api keeps a headless one of its own.
  explicit AppApi(WindowLayer* windows, AppApiOptions options = {});
  // Waits for running close confirmations; each may need the layer (with Qt,
  // the GUI thread) once more, so the layer must still serve them.
  ~AppApi();
  AppApi(const AppApi&) = delete;
  AppApi& operator=(const AppApi&) = delete;

  // Start-up: creates the main window and attaches on_closing to it.
  void open_main_window();

  // The bridge, in its declared order.
  void exit_app();  // a failure of the destroy goes back to the caller
  void minimize();
  void toggle_maximize();
  Json resize_to(const Json& width, const Json& height);
  void open_ref_window();
  void close_ref_window();
  // Without an address, the default external page.
  Json open_external_url(const std::optional<Json>& url);

  // The HTTP twins' halves: their replies.
  Json api_open_ref_window();
  Json api_close_ref_window();
  Json api_toggle_maximize();
  Json api_open_external_url(const std::optional<Json>& url) { return open_external_url(url); }

  // The main window's closing hook: allows once exit_app has run, else
  // vetoes at once and asks the page from a thread of its own.
  bool on_closing();
  void show_modal();

  WindowState state();
  WindowLayer& layer() { return *windows_; }

 private:
  // Each returns the failure's description, or nothing.
  std::optional<std::string> _toggle_maximize(bool& maximized);
  Json _open_ref_window();
  void _start_modal_thread();

  std::unique_ptr<WindowLayer> owned_layer_;
  WindowLayer* windows_;
  AppApiOptions options_;
  WindowState state_;

  struct ModalThread {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex modal_mutex_;
  std::vector<ModalThread> modal_threads_;
};

}  // namespace quillfen
