/*
 * Carries out the window operations that pages and the program ask for, and turns their outcomes
 * into JSON replies. The free functions work out sizes, convert page values and check addresses;
 * AppApi applies them through a WindowLayer. The handles and flags in state_ are touched only
 * inside windows_->serialized, so each operation sees and changes them as one step. Closing the
 * main window takes two rounds: the hook refuses and a short-lived thread shows the confirmation
 * in the page, then exit_app sets allow_exit and destroys the window. Those threads use the
 * object, so its destructor waits for them.
 */
#include "app/window/app_api.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "common/log.h"
#include "app/window/headless_window_layer.h"
#include "common/text.h"
#include "services/config_manager/config_manager.h"
#include <fstream>
#include <sstream>

namespace quillfen {

namespace {

Json status(const char* value) { return Json{{"status", value}}; }

Json error_reply(const std::string& description) {
  return Json{{"status", "error"}, {"message", description}};
}

// Compared directly rather than with std::isspace, whose argument must not be a negative char such
// as a byte of Korean text.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Accepts blanks around an optional sign and decimal digits, nothing else: " +42 " gives 42, while
// "4.5", "12px", "-" and an empty text throw.
int whole_from_text(const std::string& text) {
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && is_space(text[begin])) ++begin;
  while (end > begin && is_space(text[end - 1])) --end;
  size_t digits = begin;
  if (digits < end && (text[digits] == '+' || text[digits] == '-')) ++digits;
  const bool all_digits = digits < end && std::all_of(text.begin() + static_cast<std::ptrdiff_t>(digits),
                                                        text.begin() + static_cast<std::ptrdiff_t>(end),
                                                        [](char c) { return c >= '0' && c <= '9'; });
  if (!all_digits) throw std::invalid_argument("정수가 아닌 값입니다: \"" + text + "\"");
  // Parsing starts after the sign because std::from_chars takes no '+'. The value is then at most
  // 2147483647, so negating it at the end cannot overflow.
  const char* first = text.data() + digits;
  const char* last = text.data() + end;
  int value = 0;
  const auto [ptr, ec] = std::from_chars(first, last, value);
  if (ec != std::errc() || ptr != last) throw std::invalid_argument("너무 큰 값입니다: " + text);
  return text[begin] == '-' ? -value : value;
}

}  // namespace

// The order matters: the minimum is lowered to the screen first, then the size is raised to the
// minimum and cut to the screen. A 620x700 window with minimum 450x400 becomes 620x600 on a
// 1024x600 area, and on one 400 wide both width and minimum width become 400. A dimension of zero
// or less counts as unknown and limits nothing.
WindowParams fit_to_screen(WindowParams params, ScreenArea area) {
  if (area.width > 0) params.min_width = std::min(params.min_width, area.width);
  if (area.height > 0) params.min_height = std::min(params.min_height, area.height);
  params.width = std::max(params.width, params.min_width);
  params.height = std::max(params.height, params.min_height);
  if (area.width > 0) params.width = std::min(params.width, area.width);
  if (area.height > 0) params.height = std::min(params.height, area.height);
  return params;
}

std::pair<int, int> bounded_size(const WindowParams& fitted, ScreenArea area, int width, int height) {
  width = std::max(width, fitted.min_width);
  height = std::max(height, fitted.min_height);
  // The minimum wins over a smaller area: with minimum 450 and area 400, a request for 300 gives
  // 450, not 400.
  if (area.width > 0) width = std::min(width, std::max(area.width, fitted.min_width));
  if (area.height > 0) height = std::min(height, std::max(area.height, fitted.min_height));
  return {width, height};
}

// Falls back to false for a missing file, unreadable JSON, or a "maximized" that is not a boolean,
// so a damaged record only costs the remembered state.
bool read_window_maximized(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return false;
  std::ostringstream text;
  // A few bytes are all it ever holds; anything larger is not ours.
  char buffer[256];
  in.read(buffer, sizeof buffer);
  // A file shorter than the buffer puts the stream in a failed state, which is expected here;
  // gcount tells how many bytes really came.
  text.write(buffer, in.gcount());
  try {
    const Json record = read_json(text.str());
    return record.is_object() && record.contains("maximized") && record["maximized"].is_boolean() &&
           record["maximized"].get<bool>();
  } catch (const std::exception&) {
    return false;
  }
}

bool write_window_maximized(const std::filesystem::path& file, bool maximized) {
  return atomic_write_json(file, Json{{"maximized", maximized}});
}

WindowParams main_window_params(const AppApiOptions& options, AppApi* bridge) {
  WindowParams params;
  params.title = MAIN_WINDOW_TITLE;
  params.url = options.server_url;
  params.width = MIN_WIDTH;
  params.height = MIN_HEIGHT;
  params.min_width = MIN_WIDTH;
  params.min_height = MIN_HEIGHT;
  params.ends_program = true;
  params.bridge = bridge;
  return params;
}

// Unlike the main window, this one leaves ends_program at its default.
WindowParams ref_window_params(const AppApiOptions& options, AppApi* bridge) {
  WindowParams params;
  params.title = REF_WINDOW_TITLE;
  params.url = options.server_url + "/ref_guide";
  params.width = 620;
  params.height = 700;
  params.min_width = 450;
  params.min_height = 400;
  params.bridge = bridge;
  return params;
}

// Converts what a page may send as a size: integers, floats cut toward zero (900.9 gives 900) and
// numeric text. Everything else, including null and booleans, throws std::invalid_argument, which
// resize_to turns into an error reply.
int to_whole_number(const Json& value) {
  constexpr double lowest = std::numeric_limits<int>::min();
  constexpr double highest = std::numeric_limits<int>::max();
  if (value.is_number_integer()) {
    // Unsigned values are compared as unsigned: read as int64, one above its range would turn
    // negative and could slip past the upper bound.
    if (value.is_number_unsigned() ? value.get<std::uint64_t>() > static_cast<std::uint64_t>(highest)
                                   : value.get<std::int64_t>() < lowest || value.get<std::int64_t>() > highest)
      throw std::invalid_argument("너무 큰 값입니다: " + value.dump());
    return static_cast<int>(value.get<std::int64_t>());
  }
  if (value.is_number_float()) {
    const double truncated = std::trunc(value.get<double>());
    // Checked before the cast, since converting a NaN or an out-of-range double to int is
    // undefined. The cut comes first, so 2147483647.5 still passes.
    if (!std::isfinite(truncated) || truncated < lowest || truncated > highest)
      throw std::invalid_argument("정수로 바꿀 수 없는 값입니다: " + value.dump());
    return static_cast<int>(truncated);
  }
  if (value.is_string()) return whole_from_text(value.get<std::string>());
  throw std::invalid_argument("정수로 바꿀 수 없는 값입니다: " + value.dump());
}

// Longer than any address a page links to; the launcher gets nothing larger.
constexpr size_t MAX_URL_LENGTH = 2048;

bool is_web_address(const std::string& url) {
  if (url.size() > MAX_URL_LENGTH) return false;
  const std::string lowered = ascii_lower(std::string_view(url).substr(0, 8));
  size_t rest = 0;
  if (lowered.rfind("http://", 0) == 0) rest = 7;
  else if (lowered.rfind("https://", 0) == 0) rest = 8;
  else return false;
  if (rest >= url.size() || url[rest] == '/') return false;
  // No blanks, controls or direction overrides, in ASCII or beyond: what the
  // launcher receives, and what the user sees, is what was checked.
  for (size_t pos = 0; pos < url.size();) {
    // next_code_point moves pos forward, which is why the loop has no increment; bytes it cannot
    // decode refuse the whole address.
    const std::optional<char32_t> c = next_code_point(url, pos);
    if (!c || *c == ' ' || is_control_or_bidi(*c) || is_non_ascii_space(*c)) return false;
  }
  return true;
}

// A null layer means running without real windows, on a headless layer owned here. windows_ reads
// owned_layer_, so owned_layer_ must stay declared before it in the class. A layer passed in is
// not owned and must outlive this object.
AppApi::AppApi(WindowLayer* windows, AppApiOptions options)
    : owned_layer_(windows ? nullptr : std::make_unique<HeadlessWindowLayer>()),
      windows_(windows ? windows : owned_layer_.get()),
      options_(std::move(options)) {}

// Waits for confirmations still sleeping or running, since their threads use this object. Holding
// modal_mutex_ meanwhile cannot deadlock with them, because show_modal never takes it.
AppApi::~AppApi() {
  std::lock_guard lock(modal_mutex_);
  for (ModalThread& modal : modal_threads_) modal.thread.join();
}

WindowState AppApi::state() {
  WindowState copy;
  windows_->serialized([&] { copy = state_; });
  return copy;
}

void AppApi::open_main_window() {
  windows_->serialized([&] {
    WindowParams params = main_window_params(options_, this);
    // Read before the window is created, so it opens maximized at once and the flag below starts
    // out equal to what was requested.
    if (!options_.window_state_file.empty()) params.maximized = read_window_maximized(options_.window_state_file);
    state_.window = windows_->create_window(params);
    state_.is_window_maximized = params.maximized;
    windows_->set_closing_hook(*state_.window, [this] { return on_closing(); });
  });
}

void AppApi::exit_app() {
  windows_->serialized([&] {
    // Set before destroy, so that a closing hook consulted from then on lets the window go instead
    // of asking again.
    state_.allow_exit = true;
    if (state_.window) windows_->destroy(*state_.window);
  });
}

void AppApi::minimize() {
  windows_->serialized([&] {
    if (!state_.window) return;
    try {
      windows_->minimize(*state_.window);
    } catch (const std::exception&) {
      // A window that will not minimise stays as it is; nothing to tell.
    }
  });
}

// Shared by both toggles: returns the failure text, or nothing on success, and puts the resulting
// state in maximized. The flag changes only after the layer call has returned, so a throw leaves
// the old state standing.
std::optional<std::string> AppApi::_toggle_maximize(bool& maximized) {
  std::optional<std::string> failure;
  windows_->serialized([&] {
    if (!state_.window) return;
    try {
      if (state_.is_window_maximized) {
        windows_->restore(*state_.window);
        state_.is_window_maximized = false;
      } else {
        windows_->maximize(*state_.window);
        state_.is_window_maximized = true;
      }
    } catch (const std::exception& e) {
      failure = e.what();
    }
    maximized = state_.is_window_maximized;
  });
  // The file is written outside the serialized block, so a slow disk does not hold up other window
  // operations. A failed toggle writes nothing, and a failed write is only logged, as the window
  // itself did change.
  if (!failure && !options_.window_state_file.empty() &&
      !write_window_maximized(options_.window_state_file, maximized)) {
    log_warning("창 상태를 저장하지 못했습니다: " + options_.window_state_file.string());
  }
  return failure;
}

void AppApi::toggle_maximize() {
  bool maximized = false;
  if (const auto failure = _toggle_maximize(maximized)) log_error("toggle_maximize error: " + *failure);
}

Json AppApi::api_toggle_maximize() {
  bool maximized = false;
  if (const auto failure = _toggle_maximize(maximized)) {
    log_error("toggle_maximize 실패: " + *failure);
    return error_reply(*failure);
  }
  return Json{{"status", "ok"}, {"maximized", maximized}};
}

Json AppApi::resize_to(const Json& width, const Json& height) {
  Json result = status("ok");
  windows_->serialized([&] {
    if (!state_.window) return;
    try {
      // Both values are converted before the resize, so a bad height cannot leave only the width
      // applied. Sizes below the minimum are raised rather than refused.
      const int new_width = std::max(MIN_WIDTH, to_whole_number(width));
      const int new_height = std::max(MIN_HEIGHT, to_whole_number(height));
      windows_->resize(*state_.window, new_width, new_height);
    } catch (const std::exception& e) {
      log_error(std::string("창 크기 조절 실패: ") + e.what());
      result = error_reply(e.what());
    }
  });
  return result;
}

// Brings an existing reference window to the front or creates one, replying "focused" or "opened".
// A handle that no longer works is dropped and control falls through to creation, so one call is
// enough after the user closed the window.
Json AppApi::_open_ref_window() {
  Json result;
  windows_->serialized([&] {
    if (state_.ref_window) {
      try {
        windows_->show(*state_.ref_window);
        windows_->restore(*state_.ref_window);
        result = status("focused");
        return;
      } catch (const std::exception&) {
        // Most often the user closed it; a new one takes its place.
        state_.ref_window.reset();
      }
    }
    try {
      state_.ref_window = windows_->create_window(ref_window_params(options_, this));
      result = status("opened");
    } catch (const std::exception& e) {
      log_error(std::string("참고 기준 윈도우 생성 실패: ") + e.what());
      result = error_reply(e.what());
    }
  });
  return result;
}

void AppApi::open_ref_window() { _open_ref_window(); }

Json AppApi::api_open_ref_window() { return _open_ref_window(); }

// Drops the handle whether or not destroy succeeds, whereas api_close_ref_window keeps it on
// failure and reports the error.
void AppApi::close_ref_window() {
  windows_->serialized([&] {
    if (!state_.ref_window) return;
    try {
      windows_->destroy(*state_.ref_window);
    } catch (const std::exception&) {
      // Forgotten all the same: the next open creates a fresh window.
    }
    state_.ref_window.reset();
  });
}

Json AppApi::api_close_ref_window() {
  // Closing when no window is open also counts as "closed", so a page may repeat the call.
  Json result = status("closed");
  windows_->serialized([&] {
    if (!state_.ref_window) return;
    try {
      windows_->destroy(*state_.ref_window);
      state_.ref_window.reset();
    } catch (const std::exception& e) {
      // The handle stays, so the next open tries to bring that window up.
      log_error(std::string("참고 기준 윈도우 닫기 실패: ") + e.what());
      result = error_reply(e.what());
    }
  });
  return result;
}

Json AppApi::open_external_url(const std::optional<Json>& url) {
  // Only an absent argument selects the default; a JSON null is present and is refused as not
  // being a string. The default goes through the same checks.
  const Json address = url ? *url : Json(options_.default_external_url);
  try {
    if (!address.is_string()) throw std::invalid_argument("주소가 문자열이 아닙니다: " + address.dump());
    const std::string text = address.get<std::string>();
    // Checked ahead of is_web_address, which has the same limit, so that the error names the limit
    // instead of repeating a huge address in the log and the reply.
    if (text.size() > MAX_URL_LENGTH) {
      throw std::invalid_argument("주소가 너무 깁니다 (최대 " + std::to_string(MAX_URL_LENGTH) + "바이트)");
    }
    if (!is_web_address(text)) {
      throw std::invalid_argument("공백이나 제어 문자가 없는 http 또는 https 주소만 열 수 있습니다: " + text);
    }
    windows_->open_in_browser(text);
  } catch (const std::exception& e) {
    log_error(std::string("외부 URL 열기 실패: ") + e.what());
    return error_reply(e.what());
  }
  return status("ok");
}

// Refuses until exit_app has set allow_exit. The confirmation runs on its own thread, so the hook
// returns without sitting through the delay.
bool AppApi::on_closing() {
  bool allow = false;
  windows_->serialized([&] { allow = state_.allow_exit; });
  if (allow) return true;
  _start_modal_thread();
  return false;
}

void AppApi::_start_modal_thread() {
  std::lock_guard lock(modal_mutex_);
  // Finished confirmations are joined here, so the list stays short.
  std::erase_if(modal_threads_, [](ModalThread& modal) {
    // Only threads that have set their flag are joined, so this never waits for a sleeping
    // confirmation.
    if (!*modal.done) return false;
    modal.thread.join();
    return true;
  });
  // The flag is shared by the thread and its list entry, so neither depends on where the other
  // lives. It is set as the thread's last step, which makes the later join brief.
  auto done = std::make_shared<std::atomic<bool>>(false);
  modal_threads_.push_back({std::thread([this, done] {
                              show_modal();
                              *done = true;
                            }),
                            done});
}

void AppApi::show_modal() {
  // Sleeps outside the serialized block so that other window operations can go on, and looks up
  // the window only afterwards.
  options_.sleep(EXIT_MODAL_DELAY);
  try {
    windows_->serialized([&] {
      if (state_.window) windows_->run_script(*state_.window, EXIT_MODAL_SCRIPT);
    });
  } catch (...) {
    // The page may be gone or busy; the user can close again.
  }
}

}  // namespace quillfen
