#pragma once
// One frameless web-view window: the page with the "AppApi" bridge and the
// window's own "QuillfenWindow" controls on its web channel, a vetoable
// close, and the page's downloads and printing.
#include <QWebEngineView>

#include "app/window/window_layer.h"

class QWebEngineDownloadRequest;

namespace quillfen {

// What a page may ask of its own window besides the bridge: a system move
// for its title bar.
class WindowControls : public QObject {
  Q_OBJECT

 public:
  explicit WindowControls(QWidget& window) : QObject(&window), window_(window) {}
  Q_INVOKABLE void start_system_move();

 private:
  QWidget& window_;
};

class ShellWindow : public QWebEngineView {
  Q_OBJECT

 public:
  // `bridge` is registered as "AppApi" on the page's web channel (none: no bridge).
  ShellWindow(const WindowParams& params, QObject* bridge);

  void set_closing_hook(ClosingHook hook) { closing_hook_ = std::move(hook); }
  bool resizable() const { return resizable_; }

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  void _print();

  ClosingHook closing_hook_;
  bool resizable_ = true;
};

// Asks where to save a download, starting in the user's Downloads (else
// Documents) folder with the name the server sent, and saves it there.
void ask_and_save_download(QWebEngineDownloadRequest* download);

}  // namespace quillfen
