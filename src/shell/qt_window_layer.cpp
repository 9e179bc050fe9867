/*
 * Carries out window commands on the GUI thread, whichever thread asks, and lets frameless windows
 * be resized by their edges. Each command finds its window by id inside the block given to
 * _on_gui, so the maps and the id counter need no lock. The windows delete themselves after
 * closing, and the map's guarded pointers then turn null, which _live reports as an error.
 * Separately, an event filter on the whole application watches the mouse, shows a resize cursor
 * near an edge and hands a press there to the window system.
 */
#include "shell/qt_window_layer.h"

#include <QApplication>
#include <QDesktopServices>
#include <QMouseEvent>
#include <QThread>
#include <QUrl>
#include <QWebEngineProfile>
#include <QWindow>
#include <exception>

#include "shell/app_api_bridge.h"
#include "shell/shell_window.h"

namespace quillfen {

namespace {

// How close to a frameless window's edge a press starts a resize.
constexpr int RESIZE_MARGIN = 6;

// In a window 800 wide, x from 0 to 5 is the left edge and 794 to 799 the right. Near a corner one
// horizontal and one vertical edge are set together.
Qt::Edges edges_at(const QWidget& window, const QPoint& global) {
  const QPoint p = window.mapFromGlobal(global);
  Qt::Edges edges;
  if (p.x() < RESIZE_MARGIN) edges |= Qt::LeftEdge;
  if (p.x() >= window.width() - RESIZE_MARGIN) edges |= Qt::RightEdge;
  if (p.y() < RESIZE_MARGIN) edges |= Qt::TopEdge;
  if (p.y() >= window.height() - RESIZE_MARGIN) edges |= Qt::BottomEdge;
  return edges;
}

// Expects at least one edge: an empty set would fall through to the vertical cursor. Top left and
// bottom right share the falling diagonal, the other two corners the rising one.
Qt::CursorShape cursor_for(Qt::Edges edges) {
  const bool horizontal = edges & (Qt::LeftEdge | Qt::RightEdge);
  const bool vertical = edges & (Qt::TopEdge | Qt::BottomEdge);
  if (horizontal && vertical) {
    const bool falling = (edges & Qt::LeftEdge && edges & Qt::TopEdge) || (edges & Qt::RightEdge && edges & Qt::BottomEdge);
    return falling ? Qt::SizeFDiagCursor : Qt::SizeBDiagCursor;
  }
  return horizontal ? Qt::SizeHorCursor : Qt::SizeVerCursor;
}

// The frameless window whose edges may be dragged, if `watched` lies in one.
ShellWindow* resizable_window_of(QObject* watched) {
  // The filter sees every object of the application, so non-widgets drop out here. Mouse events
  // usually reach a child inside the web view, hence the climb to the top-level window.
  auto* widget = qobject_cast<QWidget*>(watched);
  if (!widget) return nullptr;
  auto* window = qobject_cast<ShellWindow*>(widget->window());
  if (!window || !window->resizable() || window->isMaximized() || window->isFullScreen()) return nullptr;
  if (!(window->windowFlags() & Qt::FramelessWindowHint)) return nullptr;
  return window;
}

}  // namespace

QtWindowLayer::QtWindowLayer() {
  // Installed on the application because the web view's inner widgets receive the mouse events,
  // not the window itself.
  qApp->installEventFilter(this);
  QObject::connect(QWebEngineProfile::defaultProfile(), &QWebEngineProfile::downloadRequested, this,
                   &ask_and_save_download);
}

QtWindowLayer::~QtWindowLayer() { qApp->removeEventFilter(this); }

void QtWindowLayer::_on_gui(const std::function<void()>& block) {
  // A blocking queued call from the GUI thread to itself would deadlock. This also lets blocks
  // call other commands.
  if (QThread::currentThread() == thread()) {
    block();
    return;
  }
  // An exception must not escape into Qt's event loop, so it is caught there and carried back.
  // Capturing by reference holds because the caller waits until the block has ended.
  std::exception_ptr failure;
  QMetaObject::invokeMethod(
      this,
      [&] {
        try {
          block();
        } catch (...) {
          failure = std::current_exception();
        }
      },
      Qt::BlockingQueuedConnection);
  if (failure) std::rethrow_exception(failure);
}

void QtWindowLayer::serialized(const std::function<void()>& block) { _on_gui(block); }

ShellWindow& QtWindowLayer::_live(WindowId id) {
  const auto found = windows_.find(id);
  if (found == windows_.end() || found->second.isNull()) throw WindowError("창이 더 이상 없습니다");
  return *found->second;
}

AppApiBridge* QtWindowLayer::_bridge_for(AppApi* api) {
  if (!api) return nullptr;
  // One bridge for each AppApi, shared by its windows and owned by the map, so closing a window
  // does not delete it.
  auto& bridge = bridges_[api];
  if (!bridge) bridge = std::make_unique<AppApiBridge>(*api);
  return bridge.get();
}

WindowId QtWindowLayer::create_window(const WindowParams& params) {
  WindowId id = 0;
  _on_gui([&] {
    // A plain new, without an owner here: the window is set to delete itself on close.
    auto* window = new ShellWindow(params, _bridge_for(params.bridge));
    // exit(), not quit(): quit() first asks every window to close, and a
    // vetoing window would cancel it.
    if (params.ends_program) QObject::connect(window, &QObject::destroyed, qApp, [] { QCoreApplication::exit(0); });
    if (window->params().maximized) window->showMaximized();
    else window->show();
    // Ids start at 1, so the initial 0 never names a window.
    id = next_id_++;
    windows_[id] = window;
  });
  return id;
}

void QtWindowLayer::show(WindowId id) {
  _on_gui([&] {
    ShellWindow& window = _live(id);
    window.show();
    window.raise();
    window.activateWindow();
  });
}

void QtWindowLayer::restore(WindowId id) {
  _on_gui([&] { _live(id).showNormal(); });
}

void QtWindowLayer::minimize(WindowId id) {
  _on_gui([&] { _live(id).showMinimized(); });
}

void QtWindowLayer::maximize(WindowId id) {
  _on_gui([&] { _live(id).showMaximized(); });
}

void QtWindowLayer::resize(WindowId id, int width, int height) {
  _on_gui([&] {
    ShellWindow& window = _live(id);
    const auto [fitted_width, fitted_height] = bounded_size(window.params(), primary_screen_area(), width, height);
    window.resize(fitted_width, fitted_height);
  });
}

void QtWindowLayer::destroy(WindowId id) {
  _on_gui([&] {
    const auto found = windows_.find(id);
    // Destroying a window that is already gone succeeds quietly, unlike the commands that go
    // through _live and throw.
    if (found == windows_.end() || found->second.isNull()) return;
    // close() asks the closing hook; the window deletes itself afterwards,
    // which is safe even while its own page is calling the bridge.
    if (!found->second->close()) throw WindowError("창 닫기가 거부되었습니다");
    // Erased only after the close was accepted; a refused window keeps its id and stays usable.
    windows_.erase(found);
  });
}

void QtWindowLayer::run_script(WindowId id, const std::string& script) {
  // Only starts the script: the call returns before it has run, and its result is dropped.
  _on_gui([&] { _live(id).page()->runJavaScript(QString::fromStdString(script)); });
}

void QtWindowLayer::set_closing_hook(WindowId id, ClosingHook hook) {
  _on_gui([&] { _live(id).set_closing_hook(std::move(hook)); });
}

void QtWindowLayer::open_in_browser(const std::string& url) {
  _on_gui([&] {
    const QUrl address(QString::fromStdString(url), QUrl::StrictMode);
    const QString scheme = address.scheme().toLower();
    if (!address.isValid() || (scheme != "http" && scheme != "https") || address.host().isEmpty())
      throw WindowError("열 수 없는 주소입니다: " + url);
    // What the launcher reports is not consulted.
    QDesktopServices::openUrl(address);
  });
}

bool QtWindowLayer::eventFilter(QObject* watched, QEvent* event) {
  const QEvent::Type type = event->type();
  // Once the pointer is outside, no further move may arrive to take the cursor back. Override
  // cursors form a stack, so the flag pairs each set with exactly one restore.
  if (type == QEvent::Leave && cursor_overridden_ && qobject_cast<ShellWindow*>(watched)) {
    QGuiApplication::restoreOverrideCursor();
    cursor_overridden_ = false;
    return false;
  }
  if (type != QEvent::MouseMove && type != QEvent::MouseButtonPress) return false;
  auto* mouse = static_cast<QMouseEvent*>(event);
  // Any button other than the left one being down rules out a resize.
  ShellWindow* window = mouse->buttons() & ~Qt::LeftButton ? nullptr : resizable_window_of(watched);
  const Qt::Edges edges = window ? edges_at(*window, mouse->globalPosition().toPoint()) : Qt::Edges();
  // With no left button down a move only updates the cursor; the event still goes on to the page.
  if (type == QEvent::MouseMove && !(mouse->buttons() & Qt::LeftButton)) {
    // The override wins over the page's own cursor while over an edge.
    if (edges && !cursor_overridden_) {
      QGuiApplication::setOverrideCursor(cursor_for(edges));
      cursor_overridden_ = true;
    } else if (edges && cursor_overridden_) {
      QGuiApplication::changeOverrideCursor(cursor_for(edges));
    } else if (!edges && cursor_overridden_) {
      QGuiApplication::restoreOverrideCursor();
      cursor_overridden_ = false;
    }
    return false;
  }
  // Returning true keeps the press from the page, which would otherwise also take it as a click.
  // The native handle may not exist yet, so it is tested first.
  if (type == QEvent::MouseButtonPress && mouse->button() == Qt::LeftButton && edges && window->windowHandle()) {
    window->windowHandle()->startSystemResize(edges);
    return true;
  }
  return false;
}

}  // namespace quillfen
