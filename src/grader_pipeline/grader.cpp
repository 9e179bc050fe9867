#include "grader_pipeline/grader.h"

#include <QFile>
#include <chrono>
#include <cstdio>
#include <thread>

#include "app/log.h"
#include "grader_pipeline/grade_reply.h"
#include "grader_pipeline/image_enhance.h"
#include "prompts/rubric_prompt.h"
#include "prompts/text.h"

namespace quillfen {
namespace {

constexpr double kWindowSeconds = 60.0;
constexpr double kShortestSleep = 0.05;
constexpr double kLongestSleep = 5.0;
constexpr int kMaxRetries = 3;

std::string key_prefix(const std::string& key) {
  // Printable only: a key refused for its control characters must not break the log line.
  std::string prefix = first_code_points(key, 6);
  for (char& c : prefix) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  }
  return prefix;
}

bool is_rate_or_overload(const std::string& description) {
  if (description.find("429") != std::string::npos || description.find("503") != std::string::npos) return true;
  std::string lowered = description;
  for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lowered.find("quota") != std::string::npos;
}

std::string one_decimal(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", seconds);
  return text;
}

}  // namespace

GraderClock GraderClock::wall() {
  return {[] { return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count(); },
          [](double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); }};
}

long long normalise_rpm(const Json& value) {
  const auto number = whole_number(value);
  if (!number) throw std::invalid_argument("분당 요청 수를 정수로 읽을 수 없습니다: " + value_text(value));
  return std::max(*number, 1LL);
}

QuillfenGrader::QuillfenGrader(const Json& api_keys, std::string model_name, const Json& rpm_per_key,
                               GraderEnvironment environment)
    : environment_(std::move(environment)), rpm_per_key_(normalise_rpm(rpm_per_key)), model_name_(std::move(model_name)) {
  if (api_keys.is_array() && !api_keys.empty()) update_keys(api_keys);
}

void QuillfenGrader::set_rpm_per_key(const Json& rpm) {
  const long long limit = normalise_rpm(rpm);
  std::lock_guard lock(_lock);
  rpm_per_key_ = limit;
}

bool QuillfenGrader::update_keys(const Json& api_keys) {
  std::lock_guard lock(_lock);
  std::vector<std::string> keys;
  if (api_keys.is_array()) {
    for (const Json& item : api_keys) {
      if (!item.is_string()) continue;
      std::string key = trim_white_space(item.get<std::string>());
      if (!key.empty()) keys.push_back(std::move(key));
    }
  }
  api_keys_ = keys;
  _key_index = 0;

  std::map<std::string, std::shared_ptr<const GeminiClient>> clients;
  std::map<std::string, std::deque<double>> usage;
  for (const std::string& key : keys) {
    if (clients.count(key) == 0) {
      if (const auto existing = _clients.find(key); existing != _clients.end()) {
        clients[key] = existing->second;
      } else {
        try {
          clients[key] = std::make_shared<const GeminiClient>(key, environment_.api_base_url, environment_.timeouts);
        } catch (const std::exception& error) {
          log_warning("[Grader] API 클라이언트 초기화 실패 (키 앞자리: " + key_prefix(key) + "...): " + error.what());
        }
      }
    }
    if (usage.count(key) == 0) {
      const auto existing = _usage.find(key);
      usage[key] = existing != _usage.end() ? std::move(existing->second) : std::deque<double>{};
    }
  }
  _clients = std::move(clients);
  _usage = std::move(usage);
  log_info("[Grader] 활성 API 키 풀 업데이트 완료: 총 " + std::to_string(api_keys_.size()) + "개");
  return true;
}

std::shared_ptr<const GeminiClient> QuillfenGrader::_get_next_client() {
  while (true) {
    double wait = 0;
    {
      std::lock_guard lock(_lock);
      if (api_keys_.empty() || _clients.empty()) return nullptr;
      const double now = environment_.clock.now();
      bool has_soonest = false;
      double soonest = 0;
      const size_t n = api_keys_.size();
      for (size_t offset = 0; offset < n; ++offset) {
        const std::string& key = api_keys_[(_key_index + offset) % n];
        std::deque<double>& queue = _usage[key];
        while (!queue.empty() && now - queue.front() >= kWindowSeconds) queue.pop_front();
        if (static_cast<long long>(queue.size()) < rpm_per_key_) {
          queue.push_back(now);
          ++hand_outs_;
          _key_index = (_key_index + offset + 1) % n;
          const auto client = _clients.find(key);
          return client != _clients.end() ? client->second : nullptr;
        }
        const double free_at = queue.front() + kWindowSeconds;
        if (!has_soonest || free_at < soonest) {
          soonest = free_at;
          has_soonest = true;
        }
      }
      wait = std::max(kShortestSleep, soonest - now);
    }
    log_debug("[Grader] 분당 요청 한도 도달, " + one_decimal(wait) + "초 대기 후 재시도");
    environment_.clock.sleep(std::min(wait, kLongestSleep));
  }
}

std::string QuillfenGrader::model_name() const {
  std::lock_guard lock(model_lock_);
  return model_name_;
}

void QuillfenGrader::set_model_name(std::string model_name) {
  std::lock_guard lock(model_lock_);
  model_name_ = std::move(model_name);
}

std::vector<std::string> QuillfenGrader::api_keys() const {
  std::lock_guard lock(_lock);
  return api_keys_;
}

long long QuillfenGrader::rpm_per_key() const {
  std::lock_guard lock(_lock);
  return rpm_per_key_;
}

uint64_t QuillfenGrader::hand_out_count() const {
  std::lock_guard lock(_lock);
  return hand_outs_;
}

QImage QuillfenGrader::_preprocess_image(const std::string& image_path) const {
  QFile file(QString::fromStdString(image_path));
  if (!file.open(QIODevice::ReadOnly)) throw std::runtime_error("파일을 열 수 없습니다: " + file.errorString().toStdString());
  const QByteArray bytes = file.readAll();
  file.close();
  std::string failure;
  const QImage image = decode_image(bytes, &failure);
  if (image.isNull()) throw std::runtime_error(failure);
  return enhance_sharpness(enhance_contrast(image, 2.6), 2.2);
}

Json QuillfenGrader::run_pipeline(const std::string& image_path, const Json& rubric) {
  const Json used_rubric = is_falsy(rubric) ? Json::object() : rubric;
  auto client = _get_next_client();
  if (!client) return grade_result("보류", "API 키가 설정되지 않았습니다.", "");

  std::string image_base64;
  try {
    const QByteArray png = encode_png(_preprocess_image(image_path));
    if (png.isEmpty()) throw std::runtime_error("PNG 인코딩 실패");
    image_base64 = png.toBase64().toStdString();
  } catch (const std::exception& error) {
    log_error("[Grader] 이미지 로드 및 전처리 실패 (" + image_path + "): " + error.what());
    return grade_result("보류", "이미지 로드 및 전처리 실패", "");
  }

  const std::string prompt = build_grading_prompt(used_rubric);
  // The image and prompt are the same for every attempt: one body serves all.
  const std::string body = GeminiClient::request_body(prompt, GRADING_SYSTEM_INSTRUCTION, image_base64, "image/png");
  image_base64.clear();

  for (int attempt = 1; attempt <= kMaxRetries; ++attempt) {
    std::string failure;
    try {
      const std::string text = client->generate_content(model_name(), body).value_or("");
      return read_grading_reply(text);
    } catch (const std::exception& error) {
      failure = error.what();
    } catch (...) {
      failure = "알 수 없는 오류";
    }
    log_warning("[Grader] 채점 시도 실패 (" + std::to_string(attempt) + "/" + std::to_string(kMaxRetries) + "): " + failure);
    environment_.clock.sleep(is_rate_or_overload(failure) ? 1.5 * attempt : 0.5);
    client = _get_next_client();
    if (!client) break;
  }
  return grade_result("보류", "지속적 통신 지연 또는 판독 불가 (수동 채점 요망)", "통신 지연");
}

std::unique_ptr<QuillfenGrader> build_grader(const Json& config, const std::string& api_base_url) {
  GraderEnvironment environment;
  environment.api_base_url = api_base_url;
  if (!is_safe_base_url(api_base_url)) {
    log_error("[Grader] API 주소는 https여야 합니다 (http는 루프백 주소만 허용): " + api_base_url);
  }
  const Json keys = config.contains("api_keys") ? config["api_keys"] : Json();
  if (!keys.is_null() && !keys.is_array()) log_warning("[Grader] 설정의 api_keys가 목록이 아니어서 무시합니다");
  const Json model = config.contains("current_model") ? config["current_model"] : Json();
  std::string model_name = DEFAULT_MODEL_NAME;
  if (model.is_string()) {
    model_name = model.get<std::string>();
  } else if (!model.is_null()) {
    log_warning("[Grader] 설정의 current_model이 텍스트가 아니어서 기본 모델을 씁니다");
  }
  Json rpm = config.contains("rpm_per_key") ? config["rpm_per_key"] : Json(15);
  if (!whole_number(rpm)) {
    log_warning("[Grader] 설정의 rpm_per_key를 읽을 수 없어 15를 씁니다: " + value_text(rpm));
    rpm = 15;
  }
  return std::make_unique<QuillfenGrader>(keys.is_array() ? keys : Json(), model_name, rpm, std::move(environment));
}

}  // namespace quillfen
