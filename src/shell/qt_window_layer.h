#pragma once
// The window layer on real Qt WebEngine windows. Every operation, from
// whatever thread, runs on the GUI thread and the caller waits for it; the
// GUI thread runs one at a time, which serialises them.
#include <QObject>
#include <QPointer>
#include <map>
#include <memory>

#include "app/window/window_layer.h"

namespace quillfen {

class ShellWindow;
class AppApiBridge;

class QtWindowLayer : public QObject, public WindowLayer {
  Q_OBJECT

 public:
  // Must be made on the GUI thread, after the QApplication.
  QtWindowLayer();
  ~QtWindowLayer() override;

  void serialized(const std::function<void()>& block) override;
  WindowId create_window(const WindowParams& params) override;
  void show(WindowId id) override;
  void restore(WindowId id) override;
  void minimize(WindowId id) override;
  void maximize(WindowId id) override;
  void resize(WindowId id, int width, int height) override;
  void destroy(WindowId id) override;
  void run_script(WindowId id, const std::string& script) override;
  void set_closing_hook(WindowId id, ClosingHook hook) override;
  void open_in_browser(const std::string& url) override;

 protected:
  // Resizing by the edges of frameless windows.
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  // Runs `block` on the GUI thread and waits; a failure is rethrown here.
  void _on_gui(const std::function<void()>& block);
  ShellWindow& _live(WindowId id);
  AppApiBridge* _bridge_for(AppApi* api);

  std::map<WindowId, QPointer<ShellWindow>> windows_;
  std::map<AppApi*, std::unique_ptr<AppApiBridge>> bridges_;
  WindowId next_id_ = 1;
  bool cursor_overridden_ = false;
};

}  // namespace quillfen
