/*
 * Runs one grading request from image file to GradeResult and builds the grader from stored
 * settings. A run first takes a client from the key pool, then prepares the image and one request
 * body, and tries that body up to MAX_RETRIES times, drawing a new client after each failure. The
 * pool counts a key twice, at hand-out and again when a request is let out, and both steps may
 * block. Pool and model name have separate locks, so settings can change while runs are under way.
 * Most failures end as a result with the score "보류" rather than as an exception.
 */
#include "grader_pipeline/grader.h"

#include <QFile>
#include <cstdio>

#include "common/log.h"
#include "grader_pipeline/image_enhance.h"
#include "common/text.h"

namespace quillfen {
namespace {

// Counts all attempts, the first included.
constexpr int MAX_RETRIES = 3;

// Judges by text alone, which works because a GeminiError's description begins with the status
// code. The answer only sets the length of the pause before the next attempt.
bool is_rate_or_overload(const std::string& description) {
  if (description.find("429") != std::string::npos || description.find("503") != std::string::npos) return true;
  return ascii_lower(description).find("quota") != std::string::npos;
}

// The end of a run that let out at least one request; not_sent covers a run that let out none.
GradeResult persistent_failure() {
  return grade_result("보류", "지속적 통신 지연 또는 판독 불가 (수동 채점 요망)", "통신 지연");
}

// Every key is held back by the service and no request left: the service
// was not slow, it was not asked.
GradeResult not_sent() {
  return grade_result("보류", "서비스가 요청한 대기 시간이 끝나지 않아 채점 요청을 보내지 않았습니다. 잠시 후 다시 채점해 주세요.", "");
}

// Nobody reads it: the client of the request has gone.
GradeResult cancelled_run() { return grade_result("보류", "채점 요청이 취소되었습니다.", ""); }

}  // namespace

// Zero, negative and empty values all become 1: null reads as 0 and "-5" as -5, and both are
// raised to 1. The pool needs a limit of at least 1, or no key would ever come free.
long long normalise_rpm(const Json& value) {
  const auto number = whole_number(value);
  if (!number) throw std::invalid_argument("분당 요청 수를 정수로 읽을 수 없습니다: " + value_text(value));
  return std::max(*number, 1LL);
}

QuillfenGrader::QuillfenGrader(const Json& api_keys, std::string model_name, const Json& rpm_per_key,
                               GraderEnvironment environment)
    : _pool(environment.clock, environment.api_base_url, environment.timeouts),
      _clock(environment.clock),
      _model_name(std::move(model_name)) {
  // The limit is read before any client is built, so an unreadable value throws early. With null
  // or an empty list the pool stays empty and run_pipeline answers that no key is set.
  _pool.set_rpm_per_key(normalise_rpm(rpm_per_key));
  if (api_keys.is_array() && !api_keys.empty()) update_keys(api_keys);
}

void QuillfenGrader::set_rpm_per_key(const Json& rpm) { _pool.set_rpm_per_key(normalise_rpm(rpm)); }

// A run waiting in the pool meets the new list once its current pause ends, because next_client
// reads the keys afresh on each turn.
bool QuillfenGrader::update_keys(const Json& api_keys) {
  _pool.update_keys(api_keys);
  return true;
}

// Uses up a hand-out slot of the key like a run does. The outcome is dropped, so null may mean no
// key, all keys held, or a key whose client could not be built.
std::shared_ptr<const GeminiClient> QuillfenGrader::_get_next_client() { return _pool.next_client().client; }

// Returns a copy made under the lock, so a set_model_name during a request cannot change the
// string in use.
std::string QuillfenGrader::model_name() const {
  std::lock_guard lock(_model_lock);
  return _model_name;
}

void QuillfenGrader::set_model_name(std::string model_name) {
  std::lock_guard lock(_model_lock);
  _model_name = std::move(model_name);
}

std::vector<std::string> QuillfenGrader::api_keys() const { return _pool.api_keys(); }
long long QuillfenGrader::rpm_per_key() const { return _pool.rpm_per_key(); }
uint64_t QuillfenGrader::hand_out_count() const { return _pool.hand_out_count(); }
uint64_t QuillfenGrader::send_count() const { return _pool.send_count(); }

// Contrast goes first, so that sharpness works on the levels already spread; swapping the two
// gives different pixels.
EnhancedImage QuillfenGrader::_preprocess_image(const std::string& image_path) const {
  QFile file(QString::fromStdString(image_path));
  if (!file.open(QIODevice::ReadOnly)) throw std::runtime_error("파일을 열 수 없습니다: " + file.errorString().toStdString());
  const QByteArray bytes = file.readAll();
  file.close();
  std::string failure;
  const QImage image = decode_image(bytes, &failure);
  if (image.isNull()) throw std::runtime_error(failure);
  return {enhance_sharpness(enhance_contrast(image, 2.6), 2.2)};
}

GradeResult QuillfenGrader::run_pipeline(const std::string& image_path, const Rubric& rubric,
                                         const CancelCheck& cancelled) {
  // Comes before the image work, so that a run that cannot be served costs no decoding. The slot
  // taken stays counted even if the image then fails.
  HandOut hand_out = _pool.next_client(cancelled);
  if (hand_out.outcome == PoolOutcome::cancelled) return cancelled_run();
  // Every key cooling down for longer than a minute: the service, not the settings, is the cause.
  if (hand_out.outcome == PoolOutcome::held) return not_sent();
  // Also reached with the outcome ready, when the key handed out has no client because its
  // construction failed.
  if (!hand_out.client) return grade_result("보류", "API 키가 설정되지 않았습니다.", "");
  std::shared_ptr<const GeminiClient> client = hand_out.client;

  std::string image_base64;
  try {
    const QByteArray png = encode_answer_png(_preprocess_image(image_path).image);
    if (png.isEmpty()) throw std::runtime_error("PNG 인코딩 실패");
    image_base64 = png.toBase64().toStdString();
  } catch (const std::exception& error) {
    log_error("[Grader] 이미지 로드 및 전처리 실패 (" + image_path + "): " + error.what());
    return grade_result("보류", "이미지 로드 및 전처리 실패", "");
  }

  // Outside any try block: an exception from the prompt leaves run_pipeline and reaches the
  // caller.
  const std::string prompt = build_grading_prompt(rubric);
  // The image and prompt are the same for every attempt: one body serves all.
  const std::string body = GeminiClient::request_body(prompt, GRADING_SYSTEM_INSTRUCTION, image_base64, "image/png");
  image_base64.clear();

  // Chooses the final result. It turns true once the pool admits a request and stays so, even if
  // later attempts are held back.
  bool sent = false;
  for (int attempt = 1; attempt <= MAX_RETRIES; ++attempt) {
    std::string failure;
    try {
      // The request counts against its key when it leaves, not when the key was handed out.
      const PoolOutcome admitted = _pool.admit_send(client->api_key(), cancelled);
      if (admitted == PoolOutcome::cancelled) return cancelled_run();
      // Thrown to join the failure path below: it counts as an attempt, and the next hand-out
      // passes over the held key.
      if (admitted == PoolOutcome::held) throw std::runtime_error("서비스가 이 키의 요청을 1분 넘게 미루도록 요청했습니다");
      sent = true;
      // The model name is read anew for each attempt. A reply without text becomes "", which
      // read_grading_reply answers with its format-mismatch result, so the run ends there without
      // a retry.
      const std::string text = client->generate_content(model_name(), body).value_or("");
      return read_grading_reply(text);
    } catch (const GeminiError& error) {
      failure = error.what();
      // Must happen before next_client below, which then skips this key until the delay is over.
      if (error.retry_delay) _pool.hold(client->api_key(), *error.retry_delay);
    } catch (const std::exception& error) {
      failure = error.what();
    } catch (...) {
      failure = "알 수 없는 오류";
    }
    log_warning("[Grader] 채점 시도 실패 (" + std::to_string(attempt) + "/" + std::to_string(MAX_RETRIES) + "): " + failure);
    // Rate and overload failures wait longer each time, 1.5 s after the first attempt and 3 s
    // after the second; others wait 0.5 s.
    _clock.sleep(is_rate_or_overload(failure) ? 1.5 * attempt : 0.5);
    hand_out = _pool.next_client(cancelled);
    if (hand_out.outcome == PoolOutcome::cancelled) return cancelled_run();
    // No key can serve now, so the remaining attempts are given up and `sent` decides the answer.
    if (!hand_out.client) break;
    client = hand_out.client;
  }
  return sent ? persistent_failure() : not_sent();
}

// Each field is read on its own, so one unreadable value costs only itself and leaves that field's
// default. A missing or null key list or model name is normal and not logged.
GraderSettings GraderSettings::from_record(const Json& record) {
  GraderSettings settings;
  const Json keys = record.contains("api_keys") ? record["api_keys"] : Json();
  if (keys.is_array()) {
    settings.api_keys = keys;
  } else if (!keys.is_null()) {
    log_warning("[Grader] 설정의 api_keys가 목록이 아니어서 무시합니다");
  }
  const Json model = record.contains("current_model") ? record["current_model"] : Json();
  if (model.is_string()) {
    settings.model_name = model.get<std::string>();
  } else if (!model.is_null()) {
    log_warning("[Grader] 설정의 current_model이 텍스트가 아니어서 기본 모델을 씁니다");
  }
  // Only a missing entry gives the default. An explicit null reads as 0 and is later raised to 1
  // by normalise_rpm.
  const Json rpm = record.contains("rpm_per_key") ? record["rpm_per_key"] : Json(DEFAULT_RPM_PER_KEY);
  if (whole_number(rpm)) {
    // Keeps the value as stored; the check above ensures that normalise_rpm in the constructor
    // will not throw on it.
    settings.rpm_per_key = rpm;
  } else {
    // The 15 in the message is written out and has to follow DEFAULT_RPM_PER_KEY.
    log_warning("[Grader] 설정의 rpm_per_key를 읽을 수 없어 15를 씁니다: " + value_text(rpm));
  }
  return settings;
}

std::unique_ptr<QuillfenGrader> build_grader(const GraderSettings& settings, const std::string& api_base_url) {
  GraderEnvironment environment;
  environment.api_base_url = api_base_url;
  // Only logged, so that start-up goes on. GeminiClient's constructor refuses such an address for
  // every key, the pool is left without clients, and runs answer with the no-key result.
  if (!is_safe_base_url(api_base_url)) {
    log_error("[Grader] API 주소는 https여야 합니다 (http는 루프백 주소만 허용): " + api_base_url);
  }
  return std::make_unique<QuillfenGrader>(settings.api_keys, settings.model_name, settings.rpm_per_key,
                                          std::move(environment));
}

std::unique_ptr<QuillfenGrader> build_grader(const Json& record, const std::string& api_base_url) {
  return build_grader(GraderSettings::from_record(record), api_base_url);
}

}  // namespace quillfen
