/*
 * Builds a web-view window around one page and handles its closing, printing and downloads. The
 * constructor registers the objects on the web channel and inserts the client script before it
 * loads the address, so the page can reach them from its first script on. Closing asks the stored
 * hook first, and an accepted close deletes the window. Printing and downloads both go through a
 * dialog and then finish asynchronously, so their last steps sit in signal handlers.
 */
#include "shell/shell_window.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QPrintDialog>
#include <QPrinter>
#include <QPrinterInfo>
#include <QStandardPaths>
#include <QWebChannel>
#include <QWebEngineDownloadRequest>
#include <QWebEnginePage>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineSettings>
#include <QWindow>

#include "common/log.h"

namespace quillfen {

namespace {

// The web channel's client script, from the library's own resources, put
// into every page before the page's scripts run.
QWebEngineScript web_channel_script() {
  QFile file(":/qtwebchannel/qwebchannel.js");
  // Thrown from within the ShellWindow constructor, so no window comes into being without the
  // script.
  if (!file.open(QIODevice::ReadOnly)) throw WindowError("qwebchannel.js를 찾을 수 없습니다");
  QWebEngineScript script;
  script.setName("qwebchannel");
  script.setSourceCode(QString::fromUtf8(file.readAll()));
  script.setInjectionPoint(QWebEngineScript::DocumentCreation);
  // The main world is the one the page's own scripts run in; in an isolated world they would not
  // see the channel's classes.
  script.setWorldId(QWebEngineScript::MainWorld);
  script.setRunsOnSubFrames(false);
  return script;
}

// The system may name a folder that does not exist, so each candidate is checked on disk before
// the home folder is used.
QString default_save_folder() {
  for (const auto location : {QStandardPaths::DownloadLocation, QStandardPaths::DocumentsLocation}) {
    const QString folder = QStandardPaths::writableLocation(location);
    if (!folder.isEmpty() && QDir(folder).exists()) return folder;
  }
  return QDir::homePath();
}

}  // namespace

void WindowControls::start_system_move() {
  // A button released meanwhile would leave the window stuck to the pointer.
  if (!(QGuiApplication::mouseButtons() & Qt::LeftButton)) return;
  // The handle is null until the native window has been created.
  if (QWindow* handle = window_.windowHandle()) handle->startSystemMove();
}

ShellWindow::ShellWindow(const WindowParams& params, QObject* bridge) : resizable_(params.resizable) {
  // An accepted close deletes the object, so a window must be made with new and watched through a
  // QPointer.
  setAttribute(Qt::WA_DeleteOnClose);
  Qt::WindowFlags flags = Qt::Window;
  if (params.frameless) flags |= Qt::FramelessWindowHint;
  setWindowFlags(flags);
  setWindowTitle(QString::fromStdString(params.title));
  setMinimumSize(params.min_width, params.min_height);
  // The larger value wins on each side: a width of 600 with a minimum of 800 opens at 800. A
  // fixed-size window is then frozen at this result, so the order matters.
  resize(std::max(params.width, params.min_width), std::max(params.height, params.min_height));
  if (!params.resizable) setFixedSize(size());

  // The page owns the channel and the window owns its controls, so neither is deleted by hand. The
  // bridge stays with the caller.
  auto* channel = new QWebChannel(page());
  if (bridge) channel->registerObject("AppApi", bridge);
  channel->registerObject("QuillfenWindow", new WindowControls(*this));
  page()->setWebChannel(channel);
  page()->scripts().insert(web_channel_script());
  // Printed answer sheets carry their marks as background images.
  page()->settings()->setAttribute(QWebEngineSettings::PrintElementBackgrounds, true);

  connect(this, &QWebEngineView::printRequested, this, &ShellWindow::_print);
  load(QUrl(QString::fromStdString(params.url)));
}

// With no hook set the close goes ahead. An ignored event makes close() return false, which is how
// QtWindowLayer::destroy learns of the veto.
void ShellWindow::closeEvent(QCloseEvent* event) {
  if (closing_hook_ && !closing_hook_()) {
    event->ignore();
    return;
  }
  QWebEngineView::closeEvent(event);
}

void ShellWindow::_print() {
  auto* printer = new QPrinter(QPrinter::HighResolution);
  // Without a printer the dialog offers a PDF file, ready to save.
  if (QPrinterInfo::availablePrinters().isEmpty()) {
    printer->setOutputFormat(QPrinter::PdfFormat);
    const QString name = (title().isEmpty() ? QString::fromUtf8("인쇄") : title()) + ".pdf";
    printer->setOutputFileName(QDir(default_save_folder()).filePath(name));
  }
  QPrintDialog dialog(printer, this);
  dialog.setWindowTitle(QString::fromUtf8("인쇄"));
  // After a cancelled dialog no print job starts, so no printFinished would come to delete the
  // printer.
  if (dialog.exec() != QDialog::Accepted) {
    delete printer;
    return;
  }
  // Printing runs on after print() returns; the printer lives until it ends.
  connect(this, &QWebEngineView::printFinished, this, [printer](bool success) {
    if (!success) log_error("인쇄 실패");
    delete printer;
  }, Qt::SingleShotConnection);
  // Started only after the handler is connected. The handler is single-shot, so a later job's
  // signal cannot run it again with a deleted printer.
  print(printer);
}

void ask_and_save_download(QWebEngineDownloadRequest* download) {
  const QString name = download->suggestedFileName().isEmpty() ? download->downloadFileName()
                                                                : download->suggestedFileName();
  // Null when no window of the program is active; the dialog then opens without a parent.
  QWidget* parent = QApplication::activeWindow();
  const QString target = QFileDialog::getSaveFileName(parent, QString::fromUtf8("다른 이름으로 저장"),
                                                      QDir(default_save_folder()).filePath(name));
  if (target.isEmpty()) {
    download->cancel();
    return;
  }
  const QFileInfo info(target);
  // Folder and name must be set before accept(), as Qt ignores changes to them afterwards.
  download->setDownloadDirectory(info.absolutePath());
  download->setDownloadFileName(info.fileName());
  QObject::connect(download, &QWebEngineDownloadRequest::isFinishedChanged, download, [download] {
    // A cancelled download also finishes, but matches neither branch and logs nothing.
    if (download->state() == QWebEngineDownloadRequest::DownloadCompleted) {
      log_info("파일을 저장했습니다: " + QDir(download->downloadDirectory()).filePath(download->downloadFileName()).toStdString());
    } else if (download->state() == QWebEngineDownloadRequest::DownloadInterrupted) {
      log_error("파일 저장 실패: " + download->interruptReasonString().toStdString());
    }
  });
  download->accept();
}

}  // namespace quillfen
