// The HTTP twins of the bridge's window operations. Every reply they send
// themselves carries status 200, their error replies included.
#include "app/http_server.h"
#include "app/routes.h"
#include "app/window/app_api.h"

namespace quillfen {

namespace {

// The address asked for by the request body, or nothing for the default
// page. A body that declares JSON but cannot be read throws BadRequest,
// which the server answers itself.
std::optional<Json> requested_url(const Request& req) {
  if (!declares_json(req)) return std::nullopt;
  Json body = parse_json_body(req);
  if (is_falsy(body)) body = Json::object();
  if (!body.is_object()) throw BadRequest("JSON 객체가 아닙니다");
  if (!body.contains("url")) return std::nullopt;
  return body["url"];
}

}  // namespace

void register_window_routes(LocalServer& server, AppApi& app_api) {
  server.get_and_post("/api/open_ref_window", limits::WINDOW_ROUTE_BODY, [&app_api](const Request&, Response& res) {
    send_json(res, app_api.api_open_ref_window());
  });
  server.get_and_post("/api/close_ref_window", limits::WINDOW_ROUTE_BODY, [&app_api](const Request&, Response& res) {
    send_json(res, app_api.api_close_ref_window());
  });
  server.get_and_post("/api/toggle_maximize", limits::WINDOW_ROUTE_BODY, [&app_api](const Request&, Response& res) {
    send_json(res, app_api.api_toggle_maximize());
  });
  server.get_and_post("/api/open_external_url", limits::WINDOW_ROUTE_BODY, [&app_api](const Request& req, Response& res) {
    const std::optional<Json> url = requested_url(req);
    send_json(res, app_api.api_open_external_url(url));
  });
}

}  // namespace quillfen
