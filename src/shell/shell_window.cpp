/*
 * Builds a browser window with its script channel and follows its prints and downloads to a
 * reported outcome. The constructor sets up flags, size, channel and injected script before it
 * loads the address. A print goes from the dialog either to a PDF written by the web engine or to
 * a paper printer; one job runs at a time, and _finish_print ends it by clearing the busy flag and
 * signalling the page through WindowControls. Downloads are handled apart from that: the window
 * showing the page is looked up, the user picks a target, and the result goes back through the
 * same controls.
 */
#include "shell/shell_window.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QGuiApplication>
#include <QPageLayout>
#include <QPageSize>
#include <QPointer>
#include <QPrintDialog>
#include <QPrinter>
#include <QPrinterInfo>
#include <QScreen>
#include <QStandardPaths>
#include <QTimer>
#include <QWebChannel>
#include <QWebEngineDownloadRequest>
#include <QWebEnginePage>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineSettings>
#include <QWindow>

#include "app/window/app_api.h"
#include "common/log.h"

namespace quillfen {

namespace {

// The web channel's client script, from the library's own resources, put
// into every page before the page's scripts run.
QWebEngineScript web_channel_script() {
  QFile file(":/qtwebchannel/qwebchannel.js");
  if (!file.open(QIODevice::ReadOnly)) throw WindowError("qwebchannel.js를 찾을 수 없습니다");
  QWebEngineScript script;
  script.setName("qwebchannel");
  script.setSourceCode(QString::fromUtf8(file.readAll()));
  script.setInjectionPoint(QWebEngineScript::DocumentCreation);
  // The main world is the one the page's own scripts run in; in an isolated world they would not
  // see QWebChannel.
  script.setWorldId(QWebEngineScript::MainWorld);
  script.setRunsOnSubFrames(false);
  return script;
}

QString default_save_folder() {
  // The first folder that exists wins, downloads before documents; the home folder is the last
  // resort.
  for (const auto location : {QStandardPaths::DownloadLocation, QStandardPaths::DocumentsLocation}) {
    const QString folder = QStandardPaths::writableLocation(location);
    if (!folder.isEmpty() && QDir(folder).exists()) return folder;
  }
  return QDir::homePath();
}

// Empty fields are left out rather than sent empty: outcome("cancelled") holds nothing but its
// status.
QVariantMap outcome(const char* status, const QString& message = {}, const QString& path = {}) {
  QVariantMap record{{"status", QString::fromLatin1(status)}};
  if (!message.isEmpty()) record["message"] = message;
  if (!path.isEmpty()) record["path"] = path;
  return record;
}

QString from_utf8(const char* text) { return QString::fromUtf8(text); }

// Why a file cannot be written into `folder`, in words the teacher can act
// on; empty when it can.
QString unwritable_folder_reason(const QString& folder) {
  const QFileInfo info(folder);
  // A missing folder would fail the later tests too, so existence is asked first to give the real
  // cause.
  if (!info.exists()) return from_utf8("저장할 폴더가 없습니다: ") + folder;
  if (!info.isDir()) return from_utf8("저장할 곳이 폴더가 아닙니다: ") + folder;
  if (!info.isWritable()) return from_utf8("이 폴더에 쓸 권한이 없습니다: ") + folder;
  return {};
}

// The web engine's reasons for a broken download, in Korean.
QString interrupt_reason_text(QWebEngineDownloadRequest::DownloadInterruptReason reason) {
  using R = QWebEngineDownloadRequest;
  // Reasons that call for the same action share one sentence; those not listed get the general one
  // at the end.
  switch (reason) {
    case R::FileAccessDenied: return from_utf8("이 위치에 쓸 권한이 없습니다.");
    case R::FileNoSpace: return from_utf8("디스크에 빈 공간이 모자랍니다.");
    case R::FileNameTooLong: return from_utf8("파일 이름이나 경로가 너무 깁니다.");
    case R::FileTooLarge: return from_utf8("이 위치에 두기에는 파일이 너무 큽니다.");
    case R::FileVirusInfected:
    case R::FileBlocked:
    case R::FileSecurityCheckFailed: return from_utf8("시스템의 보안 검사가 파일 저장을 막았습니다.");
    case R::FileTransientError: return from_utf8("파일을 잠시 쓸 수 없었습니다. 다시 저장해 보세요.");
    case R::NetworkFailed:
    case R::NetworkTimeout:
    case R::NetworkDisconnected:
    case R::NetworkServerDown:
    case R::NetworkInvalidRequest:
    case R::ServerFailed:
    case R::ServerBadContent:
    case R::ServerUnauthorized:
    case R::ServerCertProblem:
    case R::ServerForbidden:
    case R::ServerUnreachable: return from_utf8("저장할 내용을 받지 못했습니다. 다시 저장해 보세요.");
    default: return from_utf8("파일을 쓰지 못했습니다.");
  }
}

// Returns null when the page belongs to no ShellWindow, so callers must cope without an owner.
ShellWindow* window_showing(QWebEnginePage* page) {
  for (QWidget* widget : QApplication::topLevelWidgets()) {
    auto* window = qobject_cast<ShellWindow*>(widget);
    if (window && window->page() == page) return window;
  }
  return nullptr;
}

}  // namespace

ScreenArea primary_screen_area() {
  const QScreen* screen = QGuiApplication::primaryScreen();
  if (!screen) return {};
  // The available geometry leaves out panels and taskbars. Without a screen the default area is
  // returned instead.
  const QSize size = screen->availableGeometry().size();
  return {size.width(), size.height()};
}

// The window is the QObject parent and deletes the controls with itself, so the reference does not
// outlive it.
WindowControls::WindowControls(ShellWindow& window) : QObject(&window), window_(window) {}

void WindowControls::start_system_move() {
  // A button released meanwhile would leave the window stuck to the pointer.
  if (!(QGuiApplication::mouseButtons() & Qt::LeftButton)) return;
  // The handle is null until the native window exists.
  if (QWindow* handle = window_.windowHandle()) handle->startSystemMove();
}

void WindowControls::print_page(const QString& id) {
  // The dialog runs its own loop; not inside the channel's message handling.
  QPointer<ShellWindow> window(&window_);
  // A zero timer fires once control is back in the event loop. With the window as its context it
  // is dropped if the window is deleted first.
  QTimer::singleShot(0, &window_, [window, id] {
    if (window) window->print_page(id);
  });
}

ShellWindow::ShellWindow(const WindowParams& params, QObject* bridge)
    : params_(fit_to_screen(params, primary_screen_area())), resizable_(params.resizable) {
  // An accepted close deletes the window, so anyone keeping a pointer needs a guarded one.
  setAttribute(Qt::WA_DeleteOnClose);
  Qt::WindowFlags flags = Qt::Window;
  if (params_.frameless) flags |= Qt::FramelessWindowHint;
  setWindowFlags(flags);
  setWindowTitle(QString::fromStdString(params_.title));
  setMinimumSize(params_.min_width, params_.min_height);
  resize(params_.width, params_.height);
  // Must follow the resize above, since it freezes whatever size the window has at that moment.
  if (!params_.resizable) setFixedSize(size());

  // The page is the channel's parent and deletes it; setWebChannel does not take ownership.
  auto* channel = new QWebChannel(page());
  // Without a bridge the page finds only "QuillfenWindow" on the channel.
  if (bridge) channel->registerObject("AppApi", bridge);
  controls_ = new WindowControls(*this);
  channel->registerObject("QuillfenWindow", controls_);
  page()->setWebChannel(channel);
  page()->scripts().insert(web_channel_script());
  // Printed sheets keep their coloured boxes and fills.
  page()->settings()->setAttribute(QWebEngineSettings::PrintElementBackgrounds, true);

  // Ctrl+P and window.print() take the same way as the page's print buttons.
  connect(this, &QWebEngineView::printRequested, this, [this] { print_page(QString()); });
  // Comes last, so that the first document already gets the channel and its client script.
  load(QUrl(QString::fromStdString(params_.url)));
}

void ShellWindow::closeEvent(QCloseEvent* event) {
  // A hook that returns false vetoes the close: the ignored event makes close() return false to
  // its caller. Without a hook the window closes.
  if (closing_hook_ && !closing_hook_()) {
    event->ignore();
    return;
  }
  QWebEngineView::closeEvent(event);
}

void ShellWindow::_finish_print(const QVariantMap& result) {
  // Cleared before the signal, so a receiver that prints again at once is not turned away as busy.
  printing_ = false;
  emit controls_->print_finished(print_id_, result);
}

void ShellWindow::print_page(const QString& id) {
  if (printing_) {
    // The refusal carries the new request's id; print_id_ still belongs to the running job and
    // must not change.
    emit controls_->print_finished(id, outcome("error", from_utf8("앞의 인쇄가 아직 끝나지 않았습니다. 끝난 뒤에 다시 인쇄하세요.")));
    return;
  }
  // Shared, because a paper print goes on after this method has returned.
  auto printer = std::make_shared<QPrinter>(QPrinter::HighResolution);
  printer->setPageSize(QPageSize(QPageSize::A4));
  printer->setDocName(title().isEmpty() ? from_utf8("인쇄") : title());
  // Without a printer the dialog offers a PDF file, ready to save.
  if (QPrinterInfo::availablePrinters().isEmpty()) {
    printer->setOutputFormat(QPrinter::PdfFormat);
    const QString name = (title().isEmpty() ? from_utf8("인쇄") : title()) + ".pdf";
    printer->setOutputFileName(QDir(default_save_folder()).filePath(name));
  }
  QPrintDialog dialog(printer.get(), this);
  dialog.setWindowTitle(from_utf8("인쇄"));
  if (dialog.exec() != QDialog::Accepted) {
    // Reported directly and not through _finish_print, because no job has been recorded yet at
    // this point.
    emit controls_->print_finished(id, outcome("cancelled"));
    return;
  }
  printing_ = true;
  print_id_ = id;

  // Asked again after the dialog, since PDF output can also be chosen there when printers exist.
  if (printer->outputFormat() == QPrinter::PdfFormat) {
    const QString path = QFileInfo(printer->outputFileName()).absoluteFilePath();
    if (printer->outputFileName().isEmpty()) {
      _finish_print(outcome("error", from_utf8("PDF 파일 이름이 없습니다.")));
      return;
    }
    // Checked beforehand because the engine later reports only success or failure, with no cause
    // to show.
    if (const QString reason = unwritable_folder_reason(QFileInfo(path).absolutePath()); !reason.isEmpty()) {
      _finish_print(outcome("error", reason, path));
      return;
    }
    emit controls_->print_started(id, outcome("printing", {}, path));
    // The web engine writes the PDF itself: page images at their own
    // resolution, marks and text as shapes and text. Printing through the
    // printer object instead would turn every page into one huge picture.
    connect(page(), &QWebEnginePage::pdfPrintingFinished, this, [this](const QString& file, bool success) {
      // The engine's word alone is not enough: the file must exist and hold at least one byte to
      // count as saved.
      const QFileInfo written(file);
      if (success && written.exists() && written.size() > 0) {
        log_info("PDF 파일을 저장했습니다: " + file.toStdString());
        _finish_print(outcome("saved", {}, file));
      } else {
        log_error("PDF 파일 저장 실패: " + file.toStdString());
        _finish_print(outcome("error", from_utf8("PDF 파일을 쓰지 못했습니다. 폴더와 디스크의 빈 공간을 확인하세요."), file));
      }
    }, Qt::SingleShotConnection);
    // Only the layout and the page ranges chosen in the dialog go along; the printer object itself
    // is not used for writing.
    page()->printToPdf(path, printer->pageLayout(), printer->pageRanges());
    return;
  }

  // A paper printer: the page goes as pictures, so keep them at a resolution
  // a printer shows well without the size of 1200 dpi.
  printer->setResolution(300);
  emit controls_->print_started(id, outcome("printing", printer->printerName()));
  // Each job connects its own handler, so it must fire only once; a lasting one would answer the
  // next job as well. Capturing the printer keeps it alive until the job has ended, as print()
  // returns earlier.
  connect(this, &QWebEngineView::printFinished, this, [this, printer](bool success) {
    if (success) _finish_print(outcome("printed", printer->printerName()));
    else {
      log_error("인쇄 실패");
      _finish_print(outcome("error", from_utf8("인쇄하지 못했습니다. 프린터가 켜져 있고 연결되어 있는지 확인하세요.")));
    }
  }, Qt::SingleShotConnection);
  print(printer.get());
}

void ask_and_save_download(QWebEngineDownloadRequest* download) {
  // Guarded, because the window may close while the dialog is open or the download is still
  // running; the report is then dropped.
  QPointer<ShellWindow> owner(window_showing(download->page()));
  const QString url = download->url().toString();
  const auto report = [owner, url](const QVariantMap& result) {
    if (owner) emit owner->controls().download_finished(url, result);
  };
  // Falls back to the engine's own file name when the server or page suggested none.
  const QString name = download->suggestedFileName().isEmpty() ? download->downloadFileName()
                                                                : download->suggestedFileName();
  // A page outside any ShellWindow still gets a dialog, placed over the active window if there is
  // one.
  QWidget* parent = owner ? static_cast<QWidget*>(owner.data()) : QApplication::activeWindow();
  const QString target = QFileDialog::getSaveFileName(parent, from_utf8("다른 이름으로 저장"),
                                                      QDir(default_save_folder()).filePath(name));
  if (target.isEmpty()) {
    // Cancelled before the finish handler below is connected, so the page hears one outcome and
    // not two. The other early exits rely on the same order.
    download->cancel();
    report(outcome("cancelled"));
    return;
  }
  const QFileInfo info(target);
  if (const QString reason = unwritable_folder_reason(info.absolutePath()); !reason.isEmpty()) {
    download->cancel();
    log_error("파일 저장 실패: " + reason.toStdString());
    report(outcome("error", reason, info.absoluteFilePath()));
    return;
  }
  // A writable folder does not settle it: an existing file there can itself be read-only.
  if (info.exists() && !info.isWritable()) {
    download->cancel();
    const QString reason = from_utf8("같은 이름의 파일이 있고, 그 파일을 덮어쓸 권한이 없습니다: ") + info.absoluteFilePath();
    log_error("파일 저장 실패: " + reason.toStdString());
    report(outcome("error", reason, info.absoluteFilePath()));
    return;
  }
  // Folder and name must be set before accept(), which fixes where the download goes.
  download->setDownloadDirectory(info.absolutePath());
  download->setDownloadFileName(info.fileName());
  // The signal says only that the download has ended, so the state is read to tell completion,
  // cancelling and interruption apart. The request is its own context, which ends the connection
  // with it.
  QObject::connect(download, &QWebEngineDownloadRequest::isFinishedChanged, download, [download, report] {
    const QString path = QDir(download->downloadDirectory()).filePath(download->downloadFileName());
    switch (download->state()) {
      case QWebEngineDownloadRequest::DownloadCompleted:
        log_info("파일을 저장했습니다: " + path.toStdString());
        report(outcome("saved", {}, path));
        break;
      case QWebEngineDownloadRequest::DownloadCancelled:
        report(outcome("cancelled"));
        break;
      default: {
        // The page gets the Korean sentence, while the log keeps the engine's more exact wording.
        const QString reason = interrupt_reason_text(download->interruptReason());
        log_error("파일 저장 실패: " + download->interruptReasonString().toStdString());
        report(outcome("error", reason, path));
      }
    }
  });
  // Comes after the handler is connected, so that even a very quick download is reported.
  download->accept();
}

}  // namespace quillfen
