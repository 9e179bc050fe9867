// The Qt window layer with real windows while the event loop runs: window
// operations from many threads at once, beside bridge calls on the GUI
// thread, neither deadlock nor interleave, and failures reach the caller.
#include "shell/qt_window_layer.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QEventLoop>
#include <QTimer>
#include <QWidget>
#include <atomic>
#include <cstdlib>
#include <thread>

#include "app/window/app_api.h"

namespace quillfen {
namespace {

std::vector<QWidget*> visible_windows_titled(const char* title) {
  std::vector<QWidget*> found;
  for (QWidget* widget : QApplication::topLevelWidgets()) {
    if (widget->isVisible() && widget->windowTitle() == QString::fromUtf8(title)) found.push_back(widget);
  }
  return found;
}

// Runs the event loop until something exits it; false when the limit came first.
bool run_event_loop(int limit_ms) {
  QTimer watchdog;
  watchdog.setSingleShot(true);
  QObject::connect(&watchdog, &QTimer::timeout, [] { QCoreApplication::exit(1); });
  watchdog.start(limit_ms);
  return QCoreApplication::exec() == 0;
}

TEST(QtWindowLayer, OperationsFromManyThreadsBesideBridgeCallsStayInStep) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X display";
  if (::geteuid() == 0) ::setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 1);
  ::setenv("QTWEBENGINE_CHROMIUM_FLAGS", "--disable-gpu", 1);
  int argc = 1;
  char name[] = "qt_window_layer_test";
  char* argv[] = {name, nullptr};
  QApplication app(argc, argv);

  QtWindowLayer layer;
  AppApiOptions options;
  options.server_url = "about:blank";
  AppApi api(&layer, options);
  api.open_main_window();
  QWidget* main = visible_windows_titled(MAIN_WINDOW_TITLE).at(0);
  EXPECT_TRUE(main->windowFlags() & Qt::FramelessWindowHint);
  EXPECT_EQ(main->size(), QSize(1270, 800));
  EXPECT_EQ(main->minimumSize(), QSize(1270, 800));

  constexpr int threads = 4;
  constexpr int rounds = 10;
  std::atomic<int> toggles{0};
  std::atomic<int> finished{0};
  std::atomic<int> opened{0};
  std::vector<std::string> failures;
  std::mutex failures_mutex;
  std::vector<std::thread> workers;
  for (int i = 0; i < threads; ++i) {
    workers.emplace_back([&, i] {
      for (int n = 0; n < rounds; ++n) {
        const Json toggled = api.api_toggle_maximize();
        if (toggled["status"] == "ok") ++toggles;
        const Json open = api.api_open_ref_window();
        if (open["status"] == "opened") ++opened;
        if (i == 0 && n % 2 == 1) api.api_close_ref_window();
        api.resize_to(1300 + n, 820);
      }
      try {
        layer.show(987654);
      } catch (const WindowError& e) {
        std::lock_guard lock(failures_mutex);
        failures.emplace_back(e.what());
      }
      if (++finished == threads) QMetaObject::invokeMethod(qApp, [] { QCoreApplication::exit(0); }, Qt::QueuedConnection);
    });
  }
  // Bridge calls arrive on the GUI thread meanwhile.
  QTimer bridge_calls;
  int bridge_toggles = 0;
  QObject::connect(&bridge_calls, &QTimer::timeout, [&] {
    api.toggle_maximize();
    ++bridge_toggles;
  });
  bridge_calls.start(50);
  ASSERT_TRUE(run_event_loop(120000)) << "deadlocked";
  bridge_calls.stop();
  for (std::thread& worker : workers) worker.join();

  EXPECT_EQ(toggles, threads * rounds);
  EXPECT_EQ(api.state().is_window_maximized, (toggles + bridge_toggles) % 2 == 1);
  EXPECT_EQ(main->isMaximized(), api.state().is_window_maximized);
  // However the opens and closes interleaved, one tracked window at most.
  EXPECT_GE(opened, 1);
  EXPECT_EQ(visible_windows_titled(REF_WINDOW_TITLE).size(), api.state().ref_window ? 1u : 0u);
  EXPECT_EQ(failures, std::vector<std::string>(threads, "창이 더 이상 없습니다"));

  // A close request is vetoed; exit_app from another thread ends the loop.
  EXPECT_FALSE(main->close());
  EXPECT_TRUE(main->isVisible());
  std::thread exiting([&] { api.exit_app(); });
  EXPECT_TRUE(run_event_loop(60000)) << "deadlocked";
  exiting.join();
  EXPECT_TRUE(visible_windows_titled(MAIN_WINDOW_TITLE).empty());
  // The close confirmation that the vetoed close started still needs the GUI
  // thread once; let it finish before the api goes.
  api.close_ref_window();
  QEventLoop settle;
  QTimer::singleShot(500, &settle, &QEventLoop::quit);
  settle.exec();
}

}  // namespace
}  // namespace quillfen
