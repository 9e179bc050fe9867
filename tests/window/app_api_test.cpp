// The window operations and the close confirmation against the headless
// window layer: what the user would see, step by step.
#include "app/window/app_api.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "app/window/headless_window_layer.h"
#include "support/test_support.h"

namespace quillfen {
namespace {
using testing::LogCapture;

// A sleeper that blocks the close confirmation until the test lets it go.
class HeldSleep {
 public:
  // The duration is recorded before the wait, so a test can read it while the caller is still
  // held. Waiting gives up the mutex, which lets release() and slept() in from the test's thread;
  // the predicate guards against spurious wake-ups.
  void operator()(std::chrono::milliseconds duration) {
    std::unique_lock lock(mutex_);
    slept_.push_back(duration);
    changed_.notify_all();
    changed_.wait(lock, [&] { return released_; });
  }
  // The flag is never set back: a release that comes before the first sleep lets that sleep and
  // later ones return at once, which some tests below rely on.
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  std::vector<std::chrono::milliseconds> slept() {
    std::lock_guard lock(mutex_);
    return slept_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::chrono::milliseconds> slept_;
  bool released_ = false;
};

class AppApiTest : public ::testing::Test {
 protected:
  // The members are built in declaration order, so `sleep` and `layer` exist before `api` takes
  // its options and the layer's address. They are destroyed in reverse, so the layer outlives the
  // api that points to it.
  AppApiTest() : api(&layer, options()) { api.open_main_window(); }
  // Runs before the members are destroyed, so a confirmation still held in the sleeper can go on
  // even when a test never released it.
  ~AppApiTest() override { sleep->release(); }

  AppApiOptions options() {
    AppApiOptions o;
    // The callback owns a share of the sleeper, so the sleeper lives as long as any copy of the
    // callback, whatever happens to the fixture's own pointer.
    o.sleep = [held = sleep](std::chrono::milliseconds d) { (*held)(d); };
    return o;
  }
  WindowId main_id() { return *api.state().window; }
  // Returns a copy, a snapshot of that moment. Tests call it again after each operation; a copy
  // kept from before would still show the old size or flags.
  HeadlessWindow main_window() { return *layer.window(main_id()); }

  std::shared_ptr<HeldSleep> sleep = std::make_shared<HeldSleep>();
  HeadlessWindowLayer layer;
  AppApi api;
};

TEST_F(AppApiTest, StartUpOpensTheFramelessMainWindowAtItsMinimumSize) {
  const HeadlessWindow window = main_window();
  EXPECT_EQ(window.params.title, "서술형 채점 프로그램");
  EXPECT_EQ(window.params.url, "http://127.0.0.1:5000");
  EXPECT_EQ(window.width, 1270);
  EXPECT_EQ(window.height, 800);
  EXPECT_EQ(window.params.min_width, 1270);
  EXPECT_EQ(window.params.min_height, 800);
  EXPECT_TRUE(window.params.frameless);
  EXPECT_FALSE(window.params.easy_drag);
  EXPECT_TRUE(window.params.resizable);
  EXPECT_EQ(window.params.bridge, &api);
  const WindowState state = api.state();
  EXPECT_FALSE(state.ref_window);
  EXPECT_FALSE(state.allow_exit);
  EXPECT_FALSE(state.is_window_maximized);
}

struct ResizeCase {
  Json width;
  Json height;
  int expected_width;
  int expected_height;
};

// Numbers lose their fraction, so 900.7 gives 900; strings may carry spaces and a sign, so " 950 "
// gives 950. The minimum applies after conversion and to each side alone: "+1600" by "-5" becomes
// 1600 by 800. No screen area is set here, so 5000 by 4000 passes unchanged.
TEST_F(AppApiTest, ResizeToConvertsItsArgumentsAndKeepsTheMinimumSize) {
  const std::vector<ResizeCase> cases = {
      {640, 480, 1270, 800},
      {1270, 900.7, 1270, 900},
      {1400.99, 1000, 1400, 1000},
      {"1500", " 950 ", 1500, 950},
      {"+1600", "-5", 1600, 800},
      {-3000.5, 0, 1270, 800},
      {5000, 4000, 5000, 4000},
  };
  for (const ResizeCase& c : cases) {
    SCOPED_TRACE(c.width.dump() + " x " + c.height.dump());
    EXPECT_EQ(api.resize_to(c.width, c.height), Json({{"status", "ok"}}));
    EXPECT_EQ(main_window().width, c.expected_width);
    EXPECT_EQ(main_window().height, c.expected_height);
  }
}

// The first resize moves the window away from its minimum, so a kept size of 1300 by 850 can be
// told from a fall back to 1270 by 800. One bad argument refuses the whole call. The string
// "900.5" is refused although the number 900.7 is accepted above, and 1e300 and "99999999999" lie
// outside the range of an int.
TEST_F(AppApiTest, ResizeToRefusesWhatIsNotAWholeNumberAndKeepsTheSize) {
  api.resize_to(1300, 850);
  const std::vector<std::pair<Json, Json>> cases = {
      {"넓게", 900}, {1300, "900.5"}, {"", 900}, {"12a", 900}, {true, 900},
      {nullptr, 900}, {Json::array({1300}), 900}, {1e300, 900}, {"99999999999", 900},
  };
  for (const auto& [width, height] : cases) {
    SCOPED_TRACE(width.dump() + " x " + height.dump());
    LogCapture log;
    const Json result = api.resize_to(width, height);
    ASSERT_EQ(result["status"], "error");
    const std::string message = result["message"];
    EXPECT_FALSE(message.empty());
    EXPECT_TRUE(log.contains("[ERROR] 창 크기 조절 실패: " + message));
    EXPECT_EQ(main_window().width, 1300);
    EXPECT_EQ(main_window().height, 850);
  }
}

// An error raised by the window layer takes the same route as a bad argument: its text goes into
// both the log line and the answer.
TEST_F(AppApiTest, ResizeFailureOfTheWindowIsLoggedAndAnswered) {
  layer.fail(WindowOp::Resize, "크기를 바꿀 수 없음");
  LogCapture log;
  EXPECT_EQ(api.resize_to(1400, 900), Json({{"status", "error"}, {"message", "크기를 바꿀 수 없음"}}));
  EXPECT_TRUE(log.contains("창 크기 조절 실패: 크기를 바꿀 수 없음"));
  EXPECT_EQ(main_window().width, 1270);
}

// With no main window the arguments are not even judged: "넓게", an error in the test above, is
// answered with ok here. exit_app still sets allow_exit although there is nothing to destroy.
TEST(AppApiWithoutWindow, OperationsOnTheMainWindowChangeNothingAndSucceed) {
  HeadlessWindowLayer layer;
  AppApi api(&layer);
  EXPECT_EQ(api.resize_to("넓게", nullptr), Json({{"status", "ok"}}));
  EXPECT_EQ(api.api_toggle_maximize(), Json({{"status", "ok"}, {"maximized", false}}));
  api.minimize();
  api.exit_app();
  EXPECT_TRUE(api.state().allow_exit);
  EXPECT_TRUE(layer.alive_windows().empty());
}

// Both forms of the toggle work on one flag: after two calls of the first form have maximised and
// restored, a call of the second maximises again.
TEST_F(AppApiTest, TwoTogglesMaximiseThenRestore) {
  EXPECT_EQ(api.api_toggle_maximize(), Json({{"status", "ok"}, {"maximized", true}}));
  EXPECT_TRUE(main_window().maximized);
  EXPECT_EQ(api.api_toggle_maximize(), Json({{"status", "ok"}, {"maximized", false}}));
  EXPECT_FALSE(main_window().maximized);
  api.toggle_maximize();
  EXPECT_TRUE(main_window().maximized);
  EXPECT_TRUE(api.state().is_window_maximized);
}

// The flag follows the api's own toggles, not the real window. After the user maximises, it is
// still false, so the first toggle maximises a window that already is, and only the second
// restores it.
TEST_F(AppApiTest, AfterASystemMaximiseTheNextToggleMaximisesAgainAndTheOneAfterRestores) {
  layer.user_maximize(main_id());
  EXPECT_FALSE(api.state().is_window_maximized);
  EXPECT_EQ(api.api_toggle_maximize()["maximized"], true);
  EXPECT_TRUE(main_window().maximized);
  EXPECT_EQ(api.api_toggle_maximize()["maximized"], false);
  EXPECT_FALSE(main_window().maximized);
}

// The flag changes only once the window has obeyed. After two failures it is still false, so the
// first toggle that works maximises. The two forms differ in their log text, and each must keep
// its own.
TEST_F(AppApiTest, AFailedToggleKeepsTheFlagAndEachFormLogsItsOwnLine) {
  layer.fail(WindowOp::Maximize, "창 관리자 없음");
  {
    LogCapture log;
    EXPECT_EQ(api.api_toggle_maximize(), Json({{"status", "error"}, {"message", "창 관리자 없음"}}));
    EXPECT_TRUE(log.contains("[ERROR] toggle_maximize 실패: 창 관리자 없음"));
  }
  {
    LogCapture log;
    api.toggle_maximize();
    EXPECT_TRUE(log.contains("[ERROR] toggle_maximize error: 창 관리자 없음"));
  }
  EXPECT_FALSE(api.state().is_window_maximized);
  layer.clear_failures();
  EXPECT_EQ(api.api_toggle_maximize()["maximized"], true);
}

TEST_F(AppApiTest, MinimiseFailureIsIgnoredSilently) {
  api.minimize();
  EXPECT_TRUE(main_window().minimized);
  layer.fail(WindowOp::Minimize, "안 됨");
  LogCapture log;
  EXPECT_NO_THROW(api.minimize());
  EXPECT_TRUE(log.lines().empty());
}

// The window is minimised in between so that the second call has something to undo: it must
// restore the tracked window and keep its id. Two living windows means the main one and a single
// reference window.
TEST_F(AppApiTest, TwoOpensLeaveOneReferenceWindowOpenedThenFocused) {
  EXPECT_EQ(api.api_open_ref_window(), Json({{"status", "opened"}}));
  const WindowId ref = *api.state().ref_window;
  layer.minimize(ref);
  EXPECT_EQ(api.api_open_ref_window(), Json({{"status", "focused"}}));
  EXPECT_EQ(*api.state().ref_window, ref);
  EXPECT_FALSE(layer.window(ref)->minimized);
  EXPECT_EQ(layer.alive_windows().size(), 2u);

  const HeadlessWindow window = *layer.window(ref);
  EXPECT_EQ(window.params.title, "참고 기준");
  EXPECT_EQ(window.params.url, "http://127.0.0.1:5000/ref_guide");
  EXPECT_EQ(window.width, 620);
  EXPECT_EQ(window.height, 700);
  EXPECT_EQ(window.params.min_width, 450);
  EXPECT_EQ(window.params.min_height, 400);
  EXPECT_TRUE(window.params.frameless);
  EXPECT_EQ(window.params.bridge, &api);
}

// The tracked id may belong to a window the user has closed. The next open must notice this and
// create a new window, so it answers "opened" and not "focused".
TEST_F(AppApiTest, AReferenceWindowClosedByTheUserIsReplacedByTheNextOpen) {
  api.open_ref_window();
  const WindowId first = *api.state().ref_window;
  EXPECT_TRUE(layer.user_close(first));
  EXPECT_EQ(api.api_open_ref_window(), Json({{"status", "opened"}}));
  EXPECT_NE(*api.state().ref_window, first);
}

// When the tracked window cannot be restored, the api turns to a new one and answers "opened",
// without a log line. The first window stays alive, but the state no longer refers to it.
TEST_F(AppApiTest, AFailedBringUpForgetsTheOldWindowWithoutClosingIt) {
  api.open_ref_window();
  const WindowId first = *api.state().ref_window;
  layer.fail(WindowOp::Restore, "복원 실패");
  LogCapture log;
  EXPECT_EQ(api.api_open_ref_window(), Json({{"status", "opened"}}));
  EXPECT_NE(*api.state().ref_window, first);
  EXPECT_TRUE(layer.window(first)->alive);
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(AppApiTest, AFailedCreationIsLoggedAndLeavesNoReferenceWindow) {
  layer.fail(WindowOp::Create, "만들 수 없음");
  LogCapture log;
  EXPECT_EQ(api.api_open_ref_window(), Json({{"status", "error"}, {"message", "만들 수 없음"}}));
  EXPECT_TRUE(log.contains("[ERROR] 참고 기준 윈도우 생성 실패: 만들 수 없음"));
  api.open_ref_window();
  // One line from each form: the one without an answer logs the failed creation too.
  EXPECT_EQ(log.lines().size(), 2u);
  EXPECT_FALSE(api.state().ref_window);
}

// Closing is idempotent: with nothing open the answer is the same "closed" as after a real close,
// so a caller need not check first.
TEST_F(AppApiTest, CloseWithoutAReferenceWindowReportsClosed) {
  EXPECT_EQ(api.api_close_ref_window(), Json({{"status", "closed"}}));
  api.open_ref_window();
  const WindowId ref = *api.state().ref_window;
  EXPECT_EQ(api.api_close_ref_window(), Json({{"status", "closed"}}));
  EXPECT_FALSE(layer.window(ref)->alive);
  EXPECT_FALSE(api.state().ref_window);
}

// This form reports the failure and keeps the id, because the window is still there. That is why
// the next open finds it and answers "focused" instead of adding a second one.
TEST_F(AppApiTest, AFailedCloseByTheTwinKeepsTheHandleSoTheNextOpenBringsItUp) {
  api.open_ref_window();
  const WindowId ref = *api.state().ref_window;
  layer.fail(WindowOp::Destroy, "닫을 수 없음");
  LogCapture log;
  EXPECT_EQ(api.api_close_ref_window(), Json({{"status", "error"}, {"message", "닫을 수 없음"}}));
  EXPECT_TRUE(log.contains("[ERROR] 참고 기준 윈도우 닫기 실패: 닫을 수 없음"));
  EXPECT_EQ(api.state().ref_window, ref);
  layer.clear_failures();
  EXPECT_EQ(api.api_open_ref_window(), Json({{"status", "focused"}}));
  EXPECT_EQ(api.state().ref_window, ref);
}

// The opposite rule to the test above: close_ref_window drops the id even when the destroy fails,
// and logs nothing. The next open therefore creates a window with another id.
TEST_F(AppApiTest, AFailedCloseByTheBridgeForgetsTheHandleSoTheNextOpenCreatesANewWindow) {
  api.open_ref_window();
  const WindowId ref = *api.state().ref_window;
  layer.fail(WindowOp::Destroy, "닫을 수 없음");
  LogCapture log;
  api.close_ref_window();
  EXPECT_TRUE(log.lines().empty());
  EXPECT_FALSE(api.state().ref_window);
  layer.clear_failures();
  EXPECT_EQ(api.api_open_ref_window(), Json({{"status", "opened"}}));
  EXPECT_NE(api.state().ref_window, ref);
}

TEST_F(AppApiTest, ACloseGestureIsVetoedAtOnceAndThePageIsAskedAfterTheDelay) {
  // The sleeper holds the confirmation: the veto must not wait for it.
  EXPECT_FALSE(layer.user_close(main_id()));
  EXPECT_TRUE(main_window().alive);
  EXPECT_TRUE(main_window().scripts.empty());
  // Up to here the confirmation was held, and yet user_close returned, so the delay cannot run on
  // the thread that closes the window. From here the script arrives from elsewhere, hence the wait
  // with a limit.
  sleep->release();
  ASSERT_TRUE(layer.wait_for_scripts(main_id(), 1, std::chrono::seconds(10)));
  EXPECT_EQ(main_window().scripts, std::vector<std::string>{"if(typeof openExitModal === 'function') openExitModal();"});
  EXPECT_EQ(sleep->slept(), std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(100)});
  EXPECT_TRUE(main_window().alive);
}

// The whole way out: the gesture is vetoed, the script reaches the page, and the listener answers
// it with exit_app, which sets allow_exit and destroys the window. The sleeper is released first
// so that nothing holds the script back.
TEST_F(AppApiTest, APageThatConfirmsEndsTheProgramThroughExitApp) {
  sleep->release();
  // The page's openExitModal asks the user, who confirms.
  layer.set_script_listener([&](WindowId, const std::string& script) {
    if (script == EXIT_MODAL_SCRIPT) api.exit_app();
  });
  EXPECT_FALSE(layer.user_close(main_id()));
  ASSERT_TRUE(layer.wait_for_scripts(main_id(), 1, std::chrono::seconds(10)));
  EXPECT_FALSE(main_window().alive);
  EXPECT_TRUE(api.state().allow_exit);
}

TEST_F(AppApiTest, AFailingPageScriptIsIgnoredSilently) {
  sleep->release();
  layer.fail(WindowOp::RunScript, "페이지 없음");
  LogCapture log;
  EXPECT_FALSE(layer.user_close(main_id()));
  api.show_modal();
  EXPECT_TRUE(log.lines().empty());
  EXPECT_TRUE(main_window().alive);
}

TEST_F(AppApiTest, AfterExitAppEveryCloseOfTheMainWindowPasses) {
  // The destroy fails and goes back to the caller; the flag stays set.
  layer.fail(WindowOp::Destroy, "파괴 실패");
  EXPECT_THROW(api.exit_app(), WindowError);
  EXPECT_TRUE(api.state().allow_exit);
  EXPECT_TRUE(main_window().alive);
  // The injected Destroy failure still stands, but the user's own close does not depend on it.
  // With allow_exit set the closing hook lets it pass, and no script asks the page again.
  EXPECT_TRUE(layer.user_close(main_id()));
  EXPECT_FALSE(main_window().alive);
  EXPECT_TRUE(main_window().scripts.empty());
}

// The empty script list shows that exit_app did not start the confirmation that a user's close
// would. It ends only the main window; the reference window is left alive.
TEST_F(AppApiTest, ExitAppDestroysTheMainWindowPastItsClosingHook) {
  api.open_ref_window();
  api.exit_app();
  EXPECT_FALSE(main_window().alive);
  EXPECT_TRUE(main_window().scripts.empty());
  EXPECT_TRUE(layer.window(*api.state().ref_window)->alive);
}

// No argument at all opens the default page, while a JSON null is an argument and is refused. The
// scheme is matched in any case, a host must follow it, and a space is not allowed.
TEST_F(AppApiTest, ExternalPagesOpenOnlyForWebAddresses) {
  EXPECT_EQ(api.open_external_url(std::nullopt), Json({{"status", "ok"}}));
  EXPECT_EQ(api.open_external_url(Json("https://example.org/a?b=1")), Json({{"status", "ok"}}));
  EXPECT_EQ(api.open_external_url(Json("HTTP://example.org")), Json({{"status", "ok"}}));
  EXPECT_EQ(layer.opened_urls(),
            (std::vector<std::string>{DEFAULT_EXTERNAL_URL, "https://example.org/a?b=1", "HTTP://example.org"}));

  const std::vector<Json> refused = {
      "javascript:alert(1)", "file:///etc/passwd", "ftp://example.org", "http://", "https:///path",
      "https://example.org/a b", "example.org", "", nullptr, 42,
  };
  for (const Json& url : refused) {
    SCOPED_TRACE(url.dump());
    LogCapture log;
    const Json result = api.open_external_url(url);
    ASSERT_EQ(result["status"], "error");
    EXPECT_TRUE(log.contains("[ERROR] 외부 URL 열기 실패: " + result["message"].get<std::string>()));
  }
  // Still the three addresses accepted above: a refused one is stopped before it reaches the
  // window layer.
  EXPECT_EQ(layer.opened_urls().size(), 3u);
}

TEST_F(AppApiTest, ALauncherFailureIsLoggedAndAnswered) {
  layer.fail(WindowOp::OpenInBrowser, "브라우저 없음");
  LogCapture log;
  EXPECT_EQ(api.open_external_url(Json("https://example.org")),
            Json({{"status", "error"}, {"message", "브라우저 없음"}}));
  EXPECT_TRUE(log.contains("외부 URL 열기 실패: 브라우저 없음"));
}

}  // namespace
}  // namespace quillfen

namespace quillfen {
namespace {

// The free screen area, then the minimum size and the opening size expected for it.
struct ScreenCase {
  ScreenArea area;
  int min_width, min_height, width, height;
};

// Each side of the minimum is the smaller of the usual 1270 by 800 and the screen: 1366 by 768
// gives 1270 by 768, and 1024 by 600 lowers both. An area of 0 by 0 sets no limit, so the usual
// size stays.
TEST(ScreenFit, TheMainWindowNeverAsksForMoreThanTheScreenShows) {
  // The free area of common school screens, and one large enough.
  const std::vector<ScreenCase> cases = {
      {{1920, 1050}, 1270, 800, 1270, 800},
      {{1366, 768}, 1270, 768, 1270, 768},
      {{1280, 720}, 1270, 720, 1270, 720},
      {{1024, 600}, 1024, 600, 1024, 600},
      {{0, 0}, 1270, 800, 1270, 800},
  };
  for (const ScreenCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.area.width) + " x " + std::to_string(c.area.height));
    HeadlessWindowLayer layer;
    layer.set_screen_area(c.area);
    AppApi api(&layer);
    api.open_main_window();
    const HeadlessWindow window = *layer.window(*api.state().window);
    EXPECT_EQ(window.params.min_width, c.min_width);
    EXPECT_EQ(window.params.min_height, c.min_height);
    EXPECT_EQ(window.width, c.width);
    EXPECT_EQ(window.height, c.height);
    // A script asking for more than the screen, or less than the minimum.
    api.resize_to(4000, 3000);
    // A request is also capped by the screen: 4000 by 3000 becomes 1920 by 1050 on the first one.
    // With an area of 0 there is no cap, and 4000 by 3000 is kept.
    EXPECT_EQ(layer.window(*api.state().window)->width, c.area.width ? c.area.width : 4000);
    EXPECT_EQ(layer.window(*api.state().window)->height, c.area.height ? c.area.height : 3000);
    api.resize_to(10, 10);
    EXPECT_EQ(layer.window(*api.state().window)->width, c.min_width);
    EXPECT_EQ(layer.window(*api.state().window)->height, c.min_height);
  }
}

// Three runs of the program share nothing but the state file. The first leaves the window
// maximised, the second opens it so and restores it, and the third must open it normally. The
// blocks end each run before the next begins.
TEST(RememberedMaximise, TheWindowComesBackAsItWasLeft) {
  testing::TempDir dir;
  AppApiOptions options;
  options.window_state_file = dir.path() / "window_state.json";
  {
    HeadlessWindowLayer layer;
    AppApi api(&layer, options);
    api.open_main_window();
    EXPECT_FALSE(layer.window(*api.state().window)->maximized);
    api.toggle_maximize();
  }
  {
    HeadlessWindowLayer layer;
    AppApi api(&layer, options);
    api.open_main_window();
    EXPECT_TRUE(layer.window(*api.state().window)->maximized);
    EXPECT_TRUE(api.state().is_window_maximized);
    // The first toggle restores it, as the title bar's button shows.
    EXPECT_EQ(api.api_toggle_maximize()["maximized"], false);
    EXPECT_FALSE(layer.window(*api.state().window)->maximized);
  }
  HeadlessWindowLayer layer;
  AppApi api(&layer, options);
  api.open_main_window();
  EXPECT_FALSE(layer.window(*api.state().window)->maximized);
}

// Only a JSON object whose "maximized" is the boolean true counts, so the string "yes" does not.
// The last text is valid JSON behind 100000 spaces and is still read as not maximised. A missing
// file gives false as well, and the final good record proves that the reader can say true.
TEST(RememberedMaximise, AnUnreadableRecordOpensTheWindowNormally) {
  testing::TempDir dir;
  const std::vector<std::string> contents = {"", "{", "[true]", "{\"maximized\": \"yes\"}", std::string(100000, ' ') + "{\"maximized\": true}"};
  for (const std::string& text : contents) {
    SCOPED_TRACE(text.substr(0, 30));
    testing::write_file(dir.path() / "window_state.json", text);
    EXPECT_FALSE(read_window_maximized(dir.path() / "window_state.json"));
  }
  EXPECT_FALSE(read_window_maximized(dir.path() / "missing.json"));
  testing::write_file(dir.path() / "window_state.json", "{\"maximized\": true}");
  EXPECT_TRUE(read_window_maximized(dir.path() / "window_state.json"));
}

}  // namespace
}  // namespace quillfen
