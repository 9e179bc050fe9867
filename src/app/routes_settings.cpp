#include <system_error>

#include "app/http_server.h"
#include "common/log.h"
#include "app/routes.h"
#include "app/stored_document.h"
#include "services/config_manager/config_manager.h"

namespace quillfen {

void register_settings_routes(LocalServer& server, ConfigManager& config_mgr) {
  server.post("/api/autosave", limits::AUTOSAVE_BODY, [&config_mgr](const Request& req, Response& res) {
    const Json document = parse_json_body(req);
    if (const auto why = oversized_document(document, req.body.size())) throw BadRequest(*why);
    const bool saved = config_mgr.save_autosave(document);
    send_json(res, saved ? Json{{"status", "success"}} : Json{{"status", "error"}});
  });

  // What changed since the last save, applied to the stored document: the
  // changes of a few seconds, within the whole session's own limit. 409:
  // nothing stored to change, the page sends the whole session instead.
  server.post("/api/autosave_changes", limits::AUTOSAVE_BODY, [&config_mgr](const Request& req, Response& res) {
    const Json changes = parse_json_body(req);
    switch (config_mgr.apply_autosave_changes(changes)) {
      case ConfigManager::ChangeOutcome::saved:
        return send_json(res, Json{{"status", "success"}});
      case ConfigManager::ChangeOutcome::no_document:
        return send_json(res, Json{{"status", "error"}, {"message", "바꿀 자동 저장 문서가 없습니다."}}, 409);
      case ConfigManager::ChangeOutcome::unwritable:
        return send_json(res, Json{{"status", "error"}, {"message", "작업 내용을 자동 저장하지 못했습니다."}}, 500);
    }
  });

  server.get("/api/get_autosave", [&config_mgr](const Request&, Response& res) {
    send_json(res, config_mgr.load_autosave());
  });

  server.post("/api/clear_autosave", limits::NO_BODY, [&config_mgr](const Request&, Response& res) {
    std::error_code ec;
    std::filesystem::remove(config_mgr.autosave_path(), ec);  // a missing file is no error
    if (ec) {
      // The front end would otherwise offer the old work again at the next start.
      log_warning("임시저장 파일 삭제 실패: " + ec.message());
      send_json(res, Json{{"status", "error"}, {"message", "임시저장 파일 삭제 실패: " + ec.message()}}, 500);
      return;
    }
    send_json(res, Json{{"status", "success"}});
  });

  server.get("/api/get_config", [&config_mgr](const Request&, Response& res) {
    try {
      send_json(res, config_mgr.load_config());
    } catch (const ConfigReadError& error) {
      log_error(std::string("설정 읽기 실패: ") + error.what());
      send_json(res, Json{{"status", "error"}, {"message", std::string("설정 읽기 실패: ") + error.what()}}, 500);
    }
  });
}

}  // namespace quillfen
