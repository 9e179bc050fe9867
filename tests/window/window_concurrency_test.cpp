// Window operations arriving on many threads at once never interleave halfway.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "app/window/app_api.h"
#include "app/window/headless_window_layer.h"

namespace quillfen {
namespace {

// Looking for the tracked window and creating one must be a single step in the api: if two threads
// both found none, more than one would reply "opened". Eight threads must give one "opened", seven
// "focused" and two live windows, counting the main one.
TEST(WindowConcurrency, OverlappingOpensLeaveExactlyOneReferenceWindow) {
  HeadlessWindowLayer layer;
  AppApi api(&layer);
  api.open_main_window();
  constexpr int threads = 8;
  std::vector<Json> replies(threads);
  std::vector<std::thread> workers;
  // Each thread writes only its own slot of a vector sized beforehand, so the replies need no
  // lock; they are read after the joins.
  for (int i = 0; i < threads; ++i) workers.emplace_back([&, i] { replies[i] = api.api_open_ref_window(); });
  for (std::thread& worker : workers) worker.join();
  EXPECT_EQ(std::count(replies.begin(), replies.end(), Json({{"status", "opened"}})), 1);
  EXPECT_EQ(std::count(replies.begin(), replies.end(), Json({{"status", "focused"}})), threads - 1);
  EXPECT_EQ(layer.alive_windows().size(), 2u);
}

TEST(WindowConcurrency, OverlappingTogglesKeepTheFlagInStepWithTheWindow) {
  HeadlessWindowLayer layer;
  AppApi api(&layer);
  api.open_main_window();
  constexpr int threads = 8;
  constexpr int toggles = 101;
  std::vector<std::thread> workers;
  std::atomic<int> maximized_replies{0};
  for (int i = 0; i < threads; ++i) {
    workers.emplace_back([&, i] {
      for (int n = 0; n < toggles; ++n) {
        if (i % 2) {
          api.toggle_maximize();
        } else if (api.api_toggle_maximize()["maximized"] == true) {
          ++maximized_replies;
        }
      }
    });
  }
  // Close gestures alongside: each is vetoed and asks the page.
  for (int n = 0; n < 20; ++n) layer.user_close(*api.state().window);
  for (std::thread& worker : workers) worker.join();
  const WindowState state = api.state();
  // Eight threads with 101 toggles each make 808, an even number, so the flag must end false; one
  // lost toggle would leave it true.
  EXPECT_EQ(state.is_window_maximized, (threads * toggles) % 2 == 1);
  EXPECT_EQ(layer.window(*state.window)->maximized, state.is_window_maximized);
  EXPECT_TRUE(layer.window(*state.window)->alive);
}

}  // namespace
}  // namespace quillfen
