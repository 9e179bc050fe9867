// The program: start-up in order, the server thread, the main window and the
// event loop. Everything but the window lives in the core library.
#include <unistd.h>

#include <QApplication>
#include <cstdio>
#include <cstdlib>

#include "app/app.h"
#include "app/paths.h"
#include "app/window/app_api.h"
#include "shell/qt_window_layer.h"
#include "shell/startup.h"

namespace {

// Chromium will not start as root without its sandbox switched off; a
// teacher's account never needs that.
void allow_root_without_sandbox() {
  if (::geteuid() == 0) ::setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 1);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace quillfen;
  allow_root_without_sandbox();
  use_utf8_file_names();
  QApplication qt_app(argc, argv);
  use_korean_dialogs(qt_app);

  const bool packaged = has_packaged_resources();
  AppPaths paths = packaged ? packaged_paths(executable_dir()) : source_tree_paths(QUILLFEN_SOURCE_DIR);
  if (packaged) copy_out_tree(std::string(RESOURCE_ROOT) + "/static", paths.static_dir);

  QtWindowLayer windows;
  AppOptions options;
  options.paths = paths;
  options.windows = &windows;
  Application app(options);
  app.start_server();
  app.app_api->open_main_window();

  const int status = qt_app.exec();
  // Running requests must not hold the program open, as a daemon thread would not.
  std::fflush(nullptr);
  std::_Exit(status);
}
