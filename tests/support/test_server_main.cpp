// The local server without windows, for the browser end-to-end tests:
//   quillfen_test_server --base-dir DIR [--port N]
// It lays DIR out as a packaged program would (static tree copied beside,
// templates read from the source tree), prints "PORT <n>" once it accepts
// connections and serves until it is terminated.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "app/app.h"
#include "app/paths.h"
#include "app/window/app_api.h"
#include "app/window/headless_window_layer.h"

int main(int argc, char** argv) {
  using namespace quillfen;
  std::string base_dir;
  int port = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--base-dir") == 0) base_dir = argv[i + 1];
    if (std::strcmp(argv[i], "--port") == 0) port = std::atoi(argv[i + 1]);
  }
  if (base_dir.empty()) {
    std::fprintf(stderr, "usage: quillfen_test_server --base-dir DIR [--port N]\n");
    return 2;
  }
  // Blocked before any thread starts, so every thread leaves them to sigwait.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  const std::filesystem::path source = QUILLFEN_SOURCE_DIR;
  AppPaths paths = packaged_paths(base_dir);
  paths.template_dir = (source / "templates").string();
  copy_out_tree((source / "static").string(), paths.static_dir);

  AppOptions options;
  options.paths = paths;
  options.port = port;
  HeadlessWindowLayer windows;
  options.windows = &windows;
  Application app(options);
  app.start_server();
  app.app_api->open_main_window();
  if (app.server().port() <= 0) return 1;
  std::printf("PORT %d\n", app.server().port());
  std::fflush(stdout);

  int received = 0;
  sigwait(&signals, &received);
  std::fflush(nullptr);
  std::_Exit(0);
}
