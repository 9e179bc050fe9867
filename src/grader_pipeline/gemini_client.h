#pragma once
// A client of the model service's generate-content operation over libcurl.
// One client per API key; one client may serve several threads at once.
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/json.h"

namespace quillfen {

// The model service the program talks to unless a test points it elsewhere.
inline constexpr const char* DEFAULT_API_BASE_URL = "https://generativelanguage.googleapis.com";

// A failed request. The description begins with the HTTP status code and the
// service's status name ("429 RESOURCE_EXHAUSTED: You exceeded your current
// quota…"), so callers recognise rate and overload errors by their text.
struct GeminiError : std::runtime_error {
  GeminiError(int http_status, const std::string& description, std::optional<double> retry_after = std::nullopt)
      : std::runtime_error(description), status(http_status), retry_delay(retry_after) {}
  int status;  // 0 when no reply arrived
  // Seconds the service asked this key to wait (google.rpc.RetryInfo).
  std::optional<double> retry_delay;
};

struct GeminiTimeouts {
  long connect_seconds = 15;
  // The service sends nothing until the whole reply is ready: a total limit
  // only, never a low-speed one.
  long total_seconds = 120;
};

class GeminiClient {
 public:
  // Throws std::invalid_argument for a key that could not travel safely in a
  // header (control characters, line breaks, bytes outside printable ASCII)
  // and for a base URL that is not https (plain http only for a loopback host).
  GeminiClient(std::string api_key, std::string base_url, GeminiTimeouts timeouts = {});
  ~GeminiClient();
  GeminiClient(const GeminiClient&) = delete;
  GeminiClient& operator=(const GeminiClient&) = delete;

  // POSTs `request_body` to {base}/v1beta/models/{model}:generateContent.
  // The reply's text, or nothing when it carries none; throws GeminiError.
  std::optional<std::string> generate_content(const std::string& model, const std::string& request_body) const;

  const std::string& api_key() const { return api_key_; }

  // The request body: one user turn (the prompt, then the image inline),
  // the system instruction, temperature 0 and a JSON response type.
  static std::string request_body(const std::string& prompt, const std::string& system_instruction,
                                  const std::string& image_base64, const std::string& mime_type);

 private:
  struct Handle;
  std::unique_ptr<Handle> take_handle() const;
  void give_back(std::unique_ptr<Handle> handle) const;

  std::string api_key_;
  std::string base_url_;
  GeminiTimeouts timeouts_;
  // Idle connections, kept so that the next request skips the TLS handshake.
  mutable std::mutex handles_mutex_;
  mutable std::vector<std::unique_ptr<Handle>> idle_handles_;
};

// The reply text as the service's own libraries define it: the texts of the
// first candidate's parts joined, thought parts skipped; nothing when there
// is no candidate or no text part. Throws std::runtime_error for a reply
// that is not a JSON object.
std::optional<std::string> reply_text(const std::string& reply_body);

// The description of a failed reply: "{code} {STATUS}: {message}".
std::string error_description(long http_status, const std::string& reply_body);

// The "retryDelay" of a google.rpc.RetryInfo in an error reply's "details",
// in seconds ("30s", "1.5s"); nothing when there is none or it is unreadable.
std::optional<double> retry_delay_of(const std::string& reply_body);

// Whether a base URL keeps the key encrypted: https, or http to a loopback host.
bool is_safe_base_url(const std::string& base_url);

}  // namespace quillfen
