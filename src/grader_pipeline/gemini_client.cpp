/*
 * Sends one generateContent request per call over libcurl and reads the JSON that comes back. The
 * constructor checks key and address, so a client that exists has both in usable form. Each call
 * borrows a curl handle from a mutex-guarded pool, sets it up afresh, runs the transfer and
 * returns the handle once a reply has arrived, whatever its status. A 200 reply goes through
 * reply_text; other statuses become a GeminiError with a description and, if the service names
 * one, a waiting time. Nothing is retried here.
 */
#include "grader_pipeline/gemini_client.h"
#include "common/text.h"
#include "common/json.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstring>

namespace quillfen {
namespace {

std::once_flag curl_init_once;

// libcurl takes a return value smaller than the bytes offered as a failure and ends the transfer,
// so the full count is reported.
size_t collect(char* data, size_t size, size_t count, void* target) {
  static_cast<std::string*>(target)->append(data, size * count);
  return size * count;
}

// The body is handed to libcurl through a read callback without a seek
// callback: libcurl can then never rewind it, so when a reused connection
// dies after the request went out, the transfer fails instead of being
// resent on a fresh connection behind the key pool's back. (With a body
// given as POSTFIELDS libcurl resends it silently.)
struct BodyReader {
  // A reference, not a copy: the body must outlive the transfer.
  const std::string& body;
  size_t offset = 0;
};

size_t supply(char* buffer, size_t size, size_t count, void* source) {
  auto* reader = static_cast<BodyReader*>(source);
  // At the end of the body this is 0, which tells libcurl that the upload is complete.
  const size_t n = std::min(size * count, reader->body.size() - reader->offset);
  std::memcpy(buffer, reader->body.data() + reader->offset, n);
  reader->offset += n;
  return n;
}

// Percent-encodes everything but the unreserved characters, so a model name
// can never change the path or add a query.
std::string encode_path_segment(const std::string& text) {
  return percent_encode(text, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~");
}

}  // namespace

// Owns one curl handle. Creation can fail and leave a null pointer, which take_handle checks
// before passing it on.
struct GeminiClient::Handle {
  CURL* curl = curl_easy_init();
  ~Handle() {
    if (curl) curl_easy_cleanup(curl);
  }
};

bool is_safe_base_url(const std::string& base_url) {
  const std::string url = ascii_lower(base_url);
  if (url.rfind("https://", 0) == 0) return url.size() > 8;
  if (url.rfind("http://", 0) != 0) return false;
  std::string rest = url.substr(7);
  std::string host;
  if (!rest.empty() && rest[0] == '[') {
    const size_t close = rest.find(']');
    if (close == std::string::npos) return false;
    host = rest.substr(1, close - 1);
    rest = rest.substr(close + 1);
    // Only a port, a path or nothing may follow the bracket, so "[::1]x" is refused.
    if (!rest.empty() && rest[0] != ':' && rest[0] != '/') return false;
  } else {
    const size_t end = rest.find_first_of(":/?#");
    host = rest.substr(0, end);
  }
  if (host.find('@') != std::string::npos) return false;
  if (host == "localhost" || host == "::1") return true;
  // 127.0.0.0/8, written as four decimal parts.
  int parts = 0, value = -1;
  // The loop runs one step past the end so that the last part is closed like the others. Value -1
  // means no digit yet, which refuses "127..0.1". Checking 255 after each digit also keeps a long
  // run of digits from overflowing.
  for (size_t i = 0; i <= host.size(); ++i) {
    if (i == host.size() || host[i] == '.') {
      if (value < 0 || value > 255) return false;
      ++parts;
      value = -1;
    } else if (std::isdigit(static_cast<unsigned char>(host[i]))) {
      value = (value < 0 ? 0 : value * 10) + (host[i] - '0');
      if (value > 255) return false;
    } else {
      return false;
    }
  }
  return parts == 4 && host.rfind("127.", 0) == 0;
}

// Throws std::invalid_argument for an unusable key or address. Trailing slashes are dropped
// because the request path begins with its own.
GeminiClient::GeminiClient(std::string api_key, std::string base_url, GeminiTimeouts timeouts)
    : api_key_(std::move(api_key)), base_url_(std::move(base_url)), timeouts_(timeouts) {
  if (api_key_.empty()) throw std::invalid_argument("API 키가 비어 있습니다");
  for (unsigned char c : api_key_) {
    // The key is placed in a header line as it is; a line break in it would end that header and
    // begin another.
    if (c < 0x21 || c > 0x7E) throw std::invalid_argument("API 키에 허용되지 않는 문자가 있습니다");
  }
  while (!base_url_.empty() && base_url_.back() == '/') base_url_.pop_back();
  if (!is_safe_base_url(base_url_)) {
    throw std::invalid_argument("API 주소는 https여야 합니다 (http는 루프백 주소만 허용): " + base_url_);
  }
  // Global setup must come before the first curl handle, and several clients may be constructed at
  // the same time.
  std::call_once(curl_init_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Defined here, after Handle, because destroying the pooled unique_ptr<Handle> objects needs the
// complete type.
GeminiClient::~GeminiClient() = default;

// Hands out an idle handle or makes a new one. Ownership moves to the caller, so two threads never
// use the same handle at once, which libcurl forbids. The most recently returned handle goes
// first, as its connection is the likeliest to be still open.
std::unique_ptr<GeminiClient::Handle> GeminiClient::take_handle() const {
  {
    std::lock_guard lock(handles_mutex_);
    if (!idle_handles_.empty()) {
      auto handle = std::move(idle_handles_.back());
      idle_handles_.pop_back();
      return handle;
    }
  }
  auto handle = std::make_unique<Handle>();
  if (!handle->curl) throw GeminiError(0, "통신 준비 실패 (curl_easy_init)");
  return handle;
}

void GeminiClient::give_back(std::unique_ptr<Handle> handle) const {
  std::lock_guard lock(handles_mutex_);
  // At most 16 idle handles are kept; a further one is destroyed along with its connections.
  if (idle_handles_.size() < 16) idle_handles_.push_back(std::move(handle));
}

// Throws GeminiError with status 0 when the transfer itself fails, and with the HTTP status for a
// reply other than 200. A 200 reply gives its text, nothing when it holds none, or reply_text's
// std::runtime_error when it is not a JSON object.
std::optional<std::string> GeminiClient::generate_content(const std::string& model,
                                                          const std::string& request_body) const {
  auto handle = take_handle();
  CURL* curl = handle->curl;
  // Clears the options of the previous call, which still point to that call's local variables, but
  // keeps open connections for reuse.
  curl_easy_reset(curl);
  const std::string url = base_url_ + "/v1beta/models/" + encode_path_segment(model) + ":generateContent";
  const std::string key_header = "x-goog-api-key: " + api_key_;
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, "Content-Type: application/json");
  headers = curl_slist_append(headers, key_header.c_str());
  // No "Expect: 100-continue" for large images: one round trip less, and no
  // second way for libcurl to send the body again.
  headers = curl_slist_append(headers, "Expect:");
  std::string reply;
  BodyReader reader{request_body};
  char error_buffer[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  // A redirect is not followed, so the key goes to no other address; it ends as a GeminiError with
  // its 3xx status.
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  // Keeps libcurl from using signals for timeouts, which does not work with several threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_POST, 1L);
  curl_easy_setopt(curl, CURLOPT_READFUNCTION, supply);
  curl_easy_setopt(curl, CURLOPT_READDATA, &reader);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request_body.size()));
  curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, timeouts_.connect_seconds);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, timeouts_.total_seconds);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_buffer);
  const CURLcode code = curl_easy_perform(curl);
  curl_slist_free_all(headers);
  // The header list is freed; drop the pointers to it before the handle is reused.
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  // On this path the handle is not given back but destroyed with its connection, so a later call
  // does not inherit a broken one.
  if (code != CURLE_OK) {
    const std::string detail = error_buffer[0] ? error_buffer : curl_easy_strerror(code);
    throw GeminiError(0, "통신 실패 (curl " + std::to_string(static_cast<int>(code)) + "): " + detail);
  }
  // Returned before the status check: an HTTP error still completed the transfer, and its
  // connection can serve the next call.
  give_back(std::move(handle));
  if (status != 200) throw GeminiError(static_cast<int>(status), error_description(status, reply), retry_delay_of(reply));
  return reply_text(reply);
}

std::string GeminiClient::request_body(const std::string& prompt, const std::string& system_instruction,
                                       const std::string& image_base64, const std::string& mime_type) {
  // The arrays are spelled out with Json::array because a braced list of pairs that begin with a
  // string would otherwise become an object. The prompt comes before the image in the same
  // message.
  const Json body = {
      {"contents",
       Json::array({{{"role", "user"},
                     {"parts", Json::array({{{"text", prompt}},
                                            {{"inlineData", {{"mimeType", mime_type}, {"data", image_base64}}}}})}}})},
      {"systemInstruction", {{"parts", Json::array({{{"text", system_instruction}}})}}},
      {"generationConfig", {{"temperature", 0.0}, {"responseMimeType", "application/json"}}}};
  return dump_compact(body);
}

namespace {
// The service's body, or a discarded value when it cannot be read: nesting
// and size are bounded like every other outside document.
Json read_reply_body(const std::string& reply_body) {
  try {
    return read_json(reply_body);
  } catch (const JsonReadError&) {
    // A discarded value is not an object, so the callers' is_object checks also cover unreadable
    // text.
    return Json(Json::value_t::discarded);
  }
}
}  // namespace

// Joins the text of the first candidate; others are ignored. Nothing is returned when no text part
// exists, which differs from an empty string, the result of a part whose text is empty.
std::optional<std::string> reply_text(const std::string& reply_body) {
  const Json reply = read_reply_body(reply_body);
  if (reply.is_discarded() || !reply.is_object()) throw std::runtime_error("응답을 JSON으로 읽을 수 없습니다");
  const auto candidates = reply.find("candidates");
  if (candidates == reply.end() || !candidates->is_array() || candidates->empty()) return std::nullopt;
  const Json& first = (*candidates)[0];
  // Presence is checked before each [] because on a const value that operator requires the key to
  // exist.
  if (!first.is_object() || !first.contains("content") || !first["content"].is_object()) return std::nullopt;
  const Json& content = first["content"];
  if (!content.contains("parts") || !content["parts"].is_array()) return std::nullopt;
  std::optional<std::string> text;
  for (const Json& part : content["parts"]) {
    if (!part.is_object()) continue;
    if (part.contains("thought") && part["thought"] == true) continue;
    const auto piece = part.find("text");
    if (piece == part.end() || !piece->is_string()) continue;
    // Pieces are joined without a separator, so "ab" and "cd" give "abcd"; the first piece turns
    // the empty optional into a text.
    text = text.value_or("") + piece->get<std::string>();
  }
  return text;
}

// Looks for the waiting time in the error details and returns the first readable one in seconds.
// Entries of another type or with a malformed duration are passed over, and an unreadable body
// gives nothing.
std::optional<double> retry_delay_of(const std::string& reply_body) {
  const Json reply = read_reply_body(reply_body);
  if (!reply.is_object() || !reply.contains("error") || !reply["error"].is_object()) return std::nullopt;
  const Json& error = reply["error"];
  if (!error.contains("details") || !error["details"].is_array()) return std::nullopt;
  for (const Json& detail : error["details"]) {
    if (!detail.is_object() || !detail.contains("retryDelay") || !detail["retryDelay"].is_string()) continue;
    const auto type = detail.find("@type");
    if (type == detail.end() || !type->is_string()) continue;
    const std::string name = type->get<std::string>();
    // Compares the last 20 characters, the length of the name, so a type with a prefix such as
    // "type.googleapis.com/" matches.
    if (name.size() < 20 || name.compare(name.size() - 20, 20, "google.rpc.RetryInfo") != 0) continue;
    // A protobuf duration in JSON: decimal seconds followed by "s".
    const std::string text = detail["retryDelay"].get<std::string>();
    // At least one character must stand before the "s", and the length limit keeps the sum finite.
    if (text.size() < 2 || text.back() != 's' || text.size() > 32) continue;
    // Read by hand: the C library's number reading follows the locale.
    double seconds = 0, scale = 0;
    bool valid = text.size() > 1 && text.front() != '.';
    // Stops before the "s". Scale 0 means the point has not been met: "12.5s" goes 1, 12, then
    // scale 0.1 adds 0.5 for 12.5. A second point, a sign or an exponent makes the text invalid.
    for (size_t i = 0; valid && i + 1 < text.size(); ++i) {
      const char c = text[i];
      if (c == '.' && scale == 0) {
        scale = 1;
      } else if (c >= '0' && c <= '9') {
        if (scale == 0) {
          seconds = seconds * 10 + (c - '0');
        } else {
          scale /= 10;
          seconds += (c - '0') * scale;
        }
      } else {
        valid = false;
      }
    }
    if (!valid) continue;
    return seconds;
  }
  return std::nullopt;
}

// Builds the message for a failed request, such as "429 RESOURCE_EXHAUSTED: ..." when the service
// sends its error object; status and message are each left out when missing or not text.
std::string error_description(long http_status, const std::string& reply_body) {
  std::string description = std::to_string(http_status);
  const Json reply = read_reply_body(reply_body);
  if (reply.is_object() && reply.contains("error") && reply["error"].is_object()) {
    const Json& error = reply["error"];
    if (error.contains("status") && error["status"].is_string()) description += " " + error["status"].get<std::string>();
    if (error.contains("message") && error["message"].is_string()) {
      description += ": " + error["message"].get<std::string>();
    }
    return description;
  }
  description += " HTTP 오류";
  // A body without that object, such as a proxy's HTML page, is quoted up to 200 bytes to keep the
  // message short.
  if (!reply_body.empty()) description += ": " + reply_body.substr(0, 200);
  return description;
}

}  // namespace quillfen
