// "/api/set_model_and_keys" and "/api/grade_cropped": thin handlers over the
// one grader and the settings store.

#include "app/http_server.h"
#include "common/log.h"
#include "app/routes.h"
#include "app/stored_document.h"
#include "grader_pipeline/grade_reply.h"
#include "grader_pipeline/grader.h"
#include "common/text.h"
#include "services/config_manager/config_manager.h"
#include "services/upload_folder/upload_folder.h"
#include "common/settings_defaults.h"

namespace quillfen {
namespace {

bool has_value(const Json& object, const char* key) { return object.contains(key) && !is_falsy(object[key]); }

// A model identifier must be a text: anything else would leave a record
// from which the next start-up cannot build the grader.
std::string model_text(const Json& value, const char* key) {
  if (!value.is_string()) throw std::invalid_argument(std::string(key) + " 값은 텍스트여야 합니다");
  return value.get<std::string>();
}

void check_key_list(const Json& keys) {
  if (keys.is_null()) return;
  if (!keys.is_array()) throw std::invalid_argument("api_keys 값은 텍스트 목록이어야 합니다");
  size_t position = 0;
  for (const Json& key : keys) {
    ++position;
    if (!key.is_string()) throw std::invalid_argument("api_keys 목록에는 텍스트만 올 수 있습니다");
    // A key travels in a request header: line feeds, NUL and non-ASCII
    // characters could never work there and would be skipped later without a
    // word. The message names the position only; a key is never written out.
    const std::string trimmed = trim_white_space(key.get<std::string>());
    if (std::any_of(trimmed.begin(), trimmed.end(), [](unsigned char c) { return c < 0x21 || c > 0x7E; })) {
      throw std::invalid_argument("API 키에는 공백, 줄바꿈, 제어 문자나 영문 밖의 글자가 들어갈 수 없습니다 (" +
                                  std::to_string(position) + "번째 키)");
    }
  }
}

void set_model_and_keys(QuillfenGrader& grader, ConfigManager& config_mgr, const Request& req,
                        Response& res) {
  try {
    Json body = read_json(req.body);
    if (is_falsy(body)) body = Json::object();
    if (!body.is_object()) throw std::invalid_argument("요청 본문은 JSON 객체여야 합니다");

    Json record = config_mgr.load_config();
    std::string model = DEFAULT_MODEL_NAME;
    if (has_value(body, "model_name")) {
      model = model_text(body["model_name"], "model_name");
    } else if (has_value(body, "current_model")) {
      model = model_text(body["current_model"], "current_model");
    } else if (record.contains("current_model") && record["current_model"].is_string()) {
      model = record["current_model"].get<std::string>();
    }
    record["current_model"] = model;
    record["model_name"] = model;

    record["api_keys"] = body.contains("api_keys") ? body["api_keys"]
                         : record.contains("api_keys") ? record["api_keys"]
                                                       : Json::array();
    check_key_list(record["api_keys"]);
    record["custom_models"] = body.contains("custom_models") ? body["custom_models"]
                              : record.contains("custom_models") ? record["custom_models"]
                                                                 : Json::array();

    Json rpm = body.contains("rpm_per_key") ? body["rpm_per_key"] : record.contains("rpm_per_key") ? record["rpm_per_key"] : Json(DEFAULT_RPM_PER_KEY);
    if (is_falsy(rpm)) rpm = DEFAULT_RPM_PER_KEY;
    record["rpm_per_key"] = normalise_rpm(rpm);

    if (const auto why = oversized_document(record, req.body.size())) throw std::invalid_argument(*why);
    // The grader follows the file: settings that were not stored are not applied.
    if (!config_mgr.save_config(record)) throw std::runtime_error("설정 파일(config.json)을 저장하지 못했습니다");
    grader.set_model_name(model);
    grader.update_keys(record["api_keys"]);
    grader.set_rpm_per_key(record["rpm_per_key"]);
    send_json(res, Json{{"status", "success"}, {"config", record}});
  } catch (const std::exception& error) {
    log_error(std::string("설정 저장 실패: ") + error.what());
    send_json(res, Json{{"status", "error"}, {"message", error.what()}}, 500);
  }
}

const FormPart* form_part(const Request& req, const char* name) {
  const auto it = req.files.find(name);
  return it == req.files.end() ? nullptr : &it->second;
}

void grade_cropped(QuillfenGrader& grader, UploadFolder& upload_folder, const Request& req,
                   Response& res) {
  const auto* file = form_part(req, "file");
  const auto* rubric_part = form_part(req, "rubric");
  std::string rubric_text;
  if (rubric_part) {
    rubric_text = rubric_part->content;
  } else if (req.has_param("rubric")) {
    rubric_text = req.get_param_value("rubric");
  }
  if (!file || rubric_text.empty()) {
    send_json(res, grade_result("오류", "답안 이미지 또는 채점 기준 데이터가 전달되지 않았습니다.", "").to_json());
    return;
  }
  Rubric rubric;
  try {
    rubric = Rubric::from_json(read_json(rubric_text));
  } catch (const JsonReadError& error) {
    send_json(res, grade_result("오류", std::string("채점 기준 JSON 파싱 실패: ") + error.what(), "").to_json());
    return;
  }

  // Outside the error scope: a failed write gets the server's own failure reply.
  const TemporaryAnswerImage image(upload_folder, file->content);
  try {
    // A request whose client has gone (a cancelled run) sends nothing more to the model.
    send_json(res, grader.run_pipeline(image.path().string(), rubric, [] { return client_gone(); }).to_json());
  } catch (const std::exception& error) {
    log_error(std::string("채점 실행 중 서버 에러: ") + error.what());
    send_json(res, grade_result("오류", std::string("서버 내부 에러: ") + error.what(), "").to_json());
  }
}

}  // namespace

void register_grading_routes(LocalServer& server, QuillfenGrader& grader, ConfigManager& config_mgr,
                             UploadFolder& upload_folder) {
  server.post("/api/set_model_and_keys", limits::SETTINGS_BODY, [&grader, &config_mgr](const Request& req, Response& res) {
    set_model_and_keys(grader, config_mgr, req, res);
  });
  server.post("/api/grade_cropped", limits::ANSWER_IMAGE_FORM_BODY, [&grader, &upload_folder](const Request& req, Response& res) {
    grade_cropped(grader, upload_folder, req, res);
  });
}

}  // namespace quillfen
