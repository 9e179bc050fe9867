#include <system_error>

#include "app/http_server.h"
#include "app/log.h"
#include "app/routes.h"
#include "services/config_manager/config_manager.h"

namespace quillfen {

void register_settings_routes(LocalServer& server, ConfigManager& config_mgr) {
  server.post("/api/autosave", [&config_mgr](const httplib::Request& req, httplib::Response& res) {
    const Json document = parse_json_body(req);
    const bool saved = config_mgr.save_autosave(document);
    send_json(res, saved ? Json{{"status", "success"}} : Json{{"status", "error"}});
  });

  server.get("/api/get_autosave", [&config_mgr](const httplib::Request&, httplib::Response& res) {
    send_json(res, config_mgr.load_autosave());
  });

  server.post("/api/clear_autosave", [&config_mgr](const httplib::Request&, httplib::Response& res) {
    const auto& file = config_mgr.autosave_path();
    std::error_code ec;
    if (std::filesystem::exists(file, ec)) {
      std::filesystem::remove(file, ec);
      if (ec) log_warning("임시저장 파일 삭제 실패: " + ec.message());
    }
    send_json(res, Json{{"status", "success"}});
  });

  server.get("/api/get_config", [&config_mgr](const httplib::Request&, httplib::Response& res) {
    send_json(res, config_mgr.load_config());
  });
}

}  // namespace quillfen
