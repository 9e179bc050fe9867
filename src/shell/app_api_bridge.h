#pragma once
// The script bridge "AppApi" that both pages reach through QWebChannel: the
// seven operations in their declared order, each a thin call into AppApi.
// Calls arrive on the GUI thread.
#include <QJsonValue>
#include <QObject>
#include <QVariant>

namespace quillfen {

class AppApi;

class AppApiBridge : public QObject {
  Q_OBJECT

 public:
  explicit AppApiBridge(AppApi& api) : api_(api) {}

  // Nothing, or {"error": description} when the destroy failed: the page's
  // script turns that into a rejected promise.
  Q_INVOKABLE QVariant exit_app();
  Q_INVOKABLE void minimize();
  Q_INVOKABLE void toggle_maximize();
  Q_INVOKABLE QVariantMap resize_to(const QJsonValue& width, const QJsonValue& height);
  Q_INVOKABLE void open_ref_window();
  Q_INVOKABLE void close_ref_window();
  // Null or undefined means the default external page.
  Q_INVOKABLE QVariantMap open_external_url(const QJsonValue& url);

 private:
  AppApi& api_;
};

}  // namespace quillfen
