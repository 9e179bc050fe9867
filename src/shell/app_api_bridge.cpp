/*
 * Forwards script calls to the application API, carrying arguments and results between Qt's JSON
 * types and the core's as compact text.
 */
#include "shell/app_api_bridge.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include "app/window/app_api.h"

namespace quillfen {

namespace {

Json to_json(const QJsonValue& value) {
  // Wrapped in an array because a QJsonDocument holds only an array or object at its root: 5
  // travels as "[5]" and is unwrapped again.
  const QByteArray text = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
  return Json::parse(text.toStdString())[0];
}

QVariantMap to_map(const Json& value) {
  // Anything but a JSON object comes out as an empty map.
  return QJsonDocument::fromJson(QByteArray::fromStdString(dump_compact(value))).object().toVariantMap();
}

}  // namespace

QVariant AppApiBridge::exit_app() {
  try {
    api_.exit_app();
  } catch (const std::exception& e) {
    return QVariantMap{{"error", QString::fromStdString(e.what())}};
  }
  return {};
}

void AppApiBridge::minimize() { api_.minimize(); }

void AppApiBridge::toggle_maximize() { api_.toggle_maximize(); }

QVariantMap AppApiBridge::resize_to(const QJsonValue& width, const QJsonValue& height) {
  return to_map(api_.resize_to(to_json(width), to_json(height)));
}

void AppApiBridge::open_ref_window() { api_.open_ref_window(); }

void AppApiBridge::close_ref_window() { api_.close_ref_window(); }

QVariantMap AppApiBridge::open_external_url(const QJsonValue& url) {
  // Passed as nullopt, since to_json would turn either into a JSON null value.
  if (url.isNull() || url.isUndefined()) return to_map(api_.open_external_url(std::nullopt));
  return to_map(api_.open_external_url(to_json(url)));
}

}  // namespace quillfen
