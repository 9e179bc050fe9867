#pragma once
// One frameless web-view window: the page with the "AppApi" bridge and the
// window's own "QuillfenWindow" controls on its web channel, a vetoable
// close, and the page's downloads and printing.
#include <QWebEngineView>

#include "app/window/window_layer.h"

class QWebEngineDownloadRequest;

namespace quillfen {

class ShellWindow;

// What a page may ask of its own window besides the bridge: a system move
// for its title bar, and printing with its outcome. The outcomes of its
// downloads and printouts come back as signals, each a record with
// "status" ("saved", "printed", "cancelled" or "error"), "path" and a
// Korean "message", so the page says "saved" only once the file is there.
class WindowControls : public QObject {
  Q_OBJECT

 public:
  explicit WindowControls(ShellWindow& window);
  Q_INVOKABLE void start_system_move();
  // Asks where to print (a printer or a PDF file) and prints the page;
  // `id` comes back with print_started and print_finished.
  Q_INVOKABLE void print_page(const QString& id);

 signals:
  void download_finished(const QString& url, const QVariantMap& outcome);
  void print_started(const QString& id, const QVariantMap& outcome);
  void print_finished(const QString& id, const QVariantMap& outcome);

 private:
  ShellWindow& window_;
};

class ShellWindow : public QWebEngineView {
  Q_OBJECT

 public:
  // `bridge` is registered as "AppApi" on the page's web channel (none: no bridge).
  ShellWindow(const WindowParams& params, QObject* bridge);

  void set_closing_hook(ClosingHook hook) { closing_hook_ = std::move(hook); }
  bool resizable() const { return resizable_; }
  // The parameters as fitted to the screen the window opened on.
  const WindowParams& params() const { return params_; }
  WindowControls& controls() { return *controls_; }

  // One printout at a time; the outcome goes to controls().print_finished.
  void print_page(const QString& id);

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  void _finish_print(const QVariantMap& outcome);

  WindowParams params_;
  WindowControls* controls_ = nullptr;
  ClosingHook closing_hook_;
  bool resizable_ = true;
  bool printing_ = false;
  QString print_id_;
};

// The free area of the screen that windows open on.
ScreenArea primary_screen_area();

// Asks where to save a download, starting in the user's Downloads (else
// Documents) folder with the name the server sent, and saves it there.
void ask_and_save_download(QWebEngineDownloadRequest* download);

}  // namespace quillfen
