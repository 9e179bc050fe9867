#pragma once
// The grader: the key pool (key_pool.h) and the grading run that turns one
// answer image and one rubric into one GradeResult.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/json.h"
#include "grader_pipeline/gemini_client.h"
#include "grader_pipeline/grade_reply.h"
#include "grader_pipeline/key_pool.h"
#include "prompts/rubric_prompt.h"
#include "common/settings_defaults.h"

namespace quillfen {

// Pixels in the image library's own form, defined by the image-enhancement
// unit: this header stays free of it.
struct EnhancedImage;


struct GraderEnvironment {
  std::string api_base_url = DEFAULT_API_BASE_URL;
  GraderClock clock = GraderClock::wall();
  GeminiTimeouts timeouts;
};

class QuillfenGrader {
 public:
  // `api_keys`: a list of texts or null; `rpm_per_key`: anything the
  // whole-number reading accepts (throws std::invalid_argument otherwise).
  explicit QuillfenGrader(const Json& api_keys = nullptr, std::string model_name = DEFAULT_MODEL_NAME,
                          const Json& rpm_per_key = DEFAULT_RPM_PER_KEY, GraderEnvironment environment = {});

  // Whole-number value of `rpm`, at least 1; the usage history stays.
  void set_rpm_per_key(const Json& rpm);
  // Replaces the pool; keeps the clients and usage of keys that stay. Items
  // that are not texts are skipped like empty ones. Always true.
  bool update_keys(const Json& api_keys);
  // The client for the next model request, or null when no key can serve.
  // Blocks (outside the lock) while every key is at its limit.
  std::shared_ptr<const GeminiClient> _get_next_client();

  // Read by every attempt of a run and replaced by the settings endpoint;
  // a change applies from the next attempt of runs under way.
  std::string model_name() const;
  void set_model_name(std::string model_name);

  // One grading run; expected failures come back as results. A rubric that
  // holds a fault makes the prompt throw. `cancelled` is asked before every
  // wait and every request: once it says true, nothing more is sent and the
  // result (which nobody reads) says so.
  GradeResult run_pipeline(const std::string& image_path, const Rubric& rubric = {},
                           const CancelCheck& cancelled = {});
  // Reads the whole file, then contrast 2.6 and sharpness 2.2; throws on failure.
  EnhancedImage _preprocess_image(const std::string& image_path) const;

  // Snapshots for the settings endpoint and the tests.
  std::vector<std::string> api_keys() const;
  long long rpm_per_key() const;
  // Clients handed out since construction (a key without client included).
  uint64_t hand_out_count() const;
  // Requests let out to the model service since construction.
  uint64_t send_count() const;

 private:
  KeyPool _pool;
  GraderClock _clock;
  mutable std::mutex _model_lock;
  std::string _model_name;
};

// The per-key limit from a settings value: whole-number value, at least 1.
// Throws std::invalid_argument for a value that holds no whole number.
long long normalise_rpm(const Json& value);

// What the grader takes from the settings record ("api_keys",
// "current_model", "rpm_per_key"), read once where the record is read. A
// record edited by hand into something unreadable is logged and read as far
// as it can be; the record itself stays an open JSON object.
struct GraderSettings {
  Json api_keys;  // a list of texts, or null
  std::string model_name = DEFAULT_MODEL_NAME;
  Json rpm_per_key = DEFAULT_RPM_PER_KEY;  // a value the whole-number reading accepts

  static GraderSettings from_record(const Json& record);
};

// Built at start-up, talking to the model service at `api_base_url`.
std::unique_ptr<QuillfenGrader> build_grader(const GraderSettings& settings, const std::string& api_base_url);
std::unique_ptr<QuillfenGrader> build_grader(const Json& record, const std::string& api_base_url);

}  // namespace quillfen
