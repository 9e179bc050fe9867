/*
 * Answers generate-content calls from a script. A request passes the key check, has its prompt
 * text and mean image grey extracted, is recorded, and only then gets a scripted reply, which
 * decides on delay, dropped connection, error or answer. Requests refused for their key or
 * contents are not recorded and use up no reply. Rules, default reply and records are shared by
 * the HTTP control routes and direct callers; mutex_ is held while a request is recorded or a
 * reply picked, but not while the reply is delayed or sent.
 */
#include "fake_gemini/fake_gemini.h"

#include <QByteArray>
#include <arpa/inet.h>
#include <dirent.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <map>

#include "grader_pipeline/image_enhance.h"

namespace quillfen::testing {
namespace {

double wall_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

const char* status_name(int code) {
  switch (code) {
    case 400: return "INVALID_ARGUMENT";
    case 403: return "PERMISSION_DENIED";
    case 404: return "NOT_FOUND";
    case 429: return "RESOURCE_EXHAUSTED";
    case 500: return "INTERNAL";
    case 503: return "UNAVAILABLE";
    case 504: return "DEADLINE_EXCEEDED";
    default: return "UNKNOWN";
  }
}

const char* default_message(int code) {
  switch (code) {
    case 400: return "Request contains an invalid argument.";
    case 403: return "The caller does not have permission";
    case 404: return "Requested entity was not found.";
    case 429:
      return "You exceeded your current quota, please check your plan and billing details. Please retry in 54.05s.";
    case 500: return "An internal error has occurred. Please retry or report in https://developers.generativeai.google/guide/troubleshooting";
    case 503: return "The model is overloaded. Please try again later.";
    default: return "Error";
  }
}

// The service pretty-prints its error bodies. A 429 names a retry delay
// (54 s unless the rule gives one; an empty text leaves it out).
void send_error(Response& res, int code, const std::string& status, const std::string& message,
                const std::string& retry_delay = "54s") {
  Json details = Json::array();
  if (code == 429) {
    details.push_back({{"@type", "type.googleapis.com/google.rpc.QuotaFailure"},
                       {"violations", Json::array({{{"quotaMetric", "generativelanguage.googleapis.com/generate_content_free_tier_requests"},
                                                    {"quotaId", "GenerateRequestsPerMinutePerProjectPerModel-FreeTier"}}})}});
  }
  // The code check matters because the 400 and 403 callers leave the delay at its default of 54s,
  // which must not show in their bodies. A 503 names a delay only when its rule gives one, since
  // serve_generate passes an empty text otherwise.
  if (!retry_delay.empty() && (code == 429 || code == 503)) {
    details.push_back({{"@type", "type.googleapis.com/google.rpc.RetryInfo"}, {"retryDelay", retry_delay}});
  }
  const Json body = {{"error", {{"code", code}, {"message", message}, {"status", status}, {"details", details}}}};
  res.status = code;
  res.set_content(body.dump(2), "application/json; charset=UTF-8");
}

// Either spelling of a field, as the service accepts both.
const Json* field(const Json& object, const char* camel, const char* snake) {
  // The result points into `object`, which must outlive it. Null covers a non-object as well as a
  // missing field, so callers can probe unchecked JSON. The camelCase spelling wins when both are
  // there.
  if (!object.is_object()) return nullptr;
  if (auto it = object.find(camel); it != object.end()) return &*it;
  if (auto it = object.find(snake); it != object.end()) return &*it;
  return nullptr;
}

// Drops the connection that carried `req` without a word, as an overloaded
// front end does after it took the request: the client reads nothing. The
// socket is found by its two ports; it is shut down, not closed, so the
// server's own close stays the only one.
void drop_connection(const Request& req) {
  DIR* fds = opendir("/proc/self/fd");
  if (!fds) return;
  while (const dirent* entry = readdir(fds)) {
    const int fd = std::atoi(entry->d_name);
    // Skips the standard streams, and also "." and "..", which atoi turns into 0.
    if (fd <= 2) continue;
    sockaddr_in local{}, peer{};
    socklen_t local_size = sizeof local, peer_size = sizeof peer;
    // Descriptors that are not IPv4 sockets drop out here, and listening sockets at getpeername,
    // as they have no peer.
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_size) != 0 || local.sin_family != AF_INET) continue;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_size) != 0) continue;
    // When a test runs client and server in one process, both ends of the connection are in this
    // list. The client's end has the two ports the other way round, so this order picks the
    // server's end.
    if (ntohs(local.sin_port) == req.local_port && ntohs(peer.sin_port) == req.remote_port) {
      shutdown(fd, SHUT_RDWR);
      break;
    }
  }
  closedir(fds);
}

}  // namespace

FakeGemini::FakeGemini(std::function<double()> clock) : clock_(clock ? std::move(clock) : wall_seconds) {
  default_reply_ = {{"text", grading_text(1)}};
}

FakeGemini::~FakeGemini() { stop(); }

bool FakeGemini::start(int port) {
  ServerConfig config;
  config.port = port;
  server_ = std::make_unique<LocalServer>(config);
  // The parenthesised part of the path is the model name, which serve_generate reads as
  // matches[1].
  server_->post("/v1beta/models/([^/]+):generateContent", limits::ANSWER_IMAGE_FORM_BODY * 2,
                [this](const Request& req, Response& res) { serve_generate(req, res); });
  server_->post("/_control/rules", limits::SETTINGS_BODY, [this](const Request& req, Response& res) {
    set_rules(parse_json_body(req));
    send_json(res, Json{{"status", "ok"}});
  });
  server_->post("/_control/default", limits::SETTINGS_BODY, [this](const Request& req, Response& res) {
    set_default(parse_json_body(req));
    send_json(res, Json{{"status", "ok"}});
  });
  server_->get("/_control/requests",
               [this](const Request&, Response& res) { send_json(res, requests()); });
  server_->get("/_control/arrivals", [this](const Request& req, Response& res) {
    // atof gives 0 for unreadable text, so that, zero and negative windows all fall back to 60
    // seconds, as a missing parameter does.
    const double window = req.has_param("window") ? std::atof(req.get_param_value("window").c_str()) : 60.0;
    send_json(res, arrivals(window > 0 ? window : 60.0));
  });
  server_->post("/_control/reset", limits::SETTINGS_BODY, [this](const Request&, Response& res) {
    reset();
    send_json(res, Json{{"status", "ok"}});
  });
  return server_->start();
}

void FakeGemini::stop() {
  // There is no server before start, and the destructor calls this in that case too.
  if (server_) server_->stop();
}

void FakeGemini::set_rules(const Json& rules) {
  if (!rules.is_array()) throw BadRequest("rules must be an array");
  // Rules are collected in a local list, so a malformed one throws while the old rules are still
  // in force. A successful call replaces them all, and every reply counter begins at 0 again.
  std::vector<Rule> parsed;
  for (const Json& item : rules) {
    if (!item.is_object()) throw BadRequest("a rule must be an object");
    Rule rule;
    if (item.contains("prompt_contains")) {
      rule.has_prompt = true;
      rule.prompt_contains = item["prompt_contains"].get<std::string>();
    }
    // One bound is enough: {"grey_max": 100} matches 0 to 100, and {"grey_min": 100} matches 100
    // to 255.
    if (item.contains("grey_min") || item.contains("grey_max")) {
      rule.has_grey = true;
      rule.grey_min = item.value("grey_min", 0.0);
      rule.grey_max = item.value("grey_max", 255.0);
    }
    rule.cycle = item.value("cycle", false);
    rule.reply_list = item.value("replies", Json::array());
    // pick_reply takes a remainder by the list's size and subtracts 1 from it, so the list must
    // never be empty. The default reply is copied as it stands now; a later set_default does not
    // change this rule.
    if (!rule.reply_list.is_array() || rule.reply_list.empty()) rule.reply_list = Json::array({default_reply_});
    parsed.push_back(std::move(rule));
  }
  std::lock_guard lock(mutex_);
  rules_ = std::move(parsed);
}

void FakeGemini::set_default(const Json& reply) {
  if (!reply.is_object()) throw BadRequest("the default reply must be an object");
  std::lock_guard lock(mutex_);
  default_reply_ = reply;
}

void FakeGemini::reset() {
  std::lock_guard lock(mutex_);
  rules_.clear();
  default_reply_ = {{"text", grading_text(1)}};
  // Response ids come from the number of records, so they start again at fake-0.
  records_ = Json::array();
}

Json FakeGemini::requests() const {
  std::lock_guard lock(mutex_);
  return records_;
}

Json FakeGemini::arrivals(double window_seconds) const {
  std::map<std::string, std::vector<double>> times;
  {
    std::lock_guard lock(mutex_);
    // Only the times are copied under the lock; sorting and counting work on the copy while new
    // requests can be recorded.
    for (const Json& record : records_) times[record["key"].get<std::string>()].push_back(record["time"].get<double>());
  }
  Json per_key = Json::object();
  for (auto& [key, list] : times) {
    std::sort(list.begin(), list.end());
    size_t most = 0, first = 0;
    // A window slides over the sorted times, with `first` moving up until the span is shorter than
    // window_seconds. With times 0, 30 and 60 and a window of 60, the last step drops 0 and counts
    // two, so the maximum is 2. The window must be above zero, or `first` would run past `last`.
    for (size_t last = 0; last < list.size(); ++last) {
      while (list[last] - list[first] >= window_seconds) ++first;
      most = std::max(most, last - first + 1);
    }
    per_key[key] = {{"count", list.size()}, {"max_in_window", most}};
  }
  return per_key;
}

std::string FakeGemini::grading_text(const Json& score, const std::string& ocr_text) {
  // The result is JSON serialised to a string, because it travels inside the "text" field of a
  // reply and the client parses it a second time.
  const Json reply = {{"ocr_text", ocr_text}, {"평가분석", "기준 충족"}, {"오답단어", Json::array()},
                      {"애매한단어", Json::array()}, {"최종점수", score}};
  return reply.dump();
}

Json FakeGemini::pick_reply(const std::string& prompt, double grey, bool has_image) {
  std::lock_guard lock(mutex_);
  // The first matching rule wins, so order matters. A rule with both conditions needs both to
  // hold, and one with neither matches every request.
  for (Rule& rule : rules_) {
    if (rule.has_prompt && prompt.find(rule.prompt_contains) == std::string::npos) continue;
    // Both grey bounds are inclusive, and a request without a decoded image never matches a grey
    // rule.
    if (rule.has_grey && (!has_image || grey < rule.grey_min || grey > rule.grey_max)) continue;
    const size_t count = rule.reply_list.size();
    // With two replies, successive requests get indexes 0, 1, 1 without cycle and 0, 1, 0 with it.
    // The counter belongs to the rule, so all keys and models share it.
    const size_t index = rule.cycle ? rule.next % count : std::min(rule.next, count - 1);
    ++rule.next;
    return rule.reply_list[index];
  }
  return default_reply_;
}

void FakeGemini::serve_generate(const Request& req, Response& res) {
  const std::string model = req.matches[1].str();
  const std::string key = req.get_header_value("x-goog-api-key");
  // No key at all gives 403, while a key header that is present but empty gives the 400 below.
  if (!req.has_header("x-goog-api-key") && !req.has_param("key")) {
    send_error(res, 403, "PERMISSION_DENIED",
               "Method doesn't allow unregistered callers (callers without established identity). Please use API "
               "Key or other form of API consumer identity to call this API.");
    return;
  }
  if (key.empty()) {
    send_error(res, 400, "INVALID_ARGUMENT", "API key not valid. Please pass a valid API key.");
    return;
  }
  // With exceptions off, bad JSON gives a discarded value, for which field returns null.
  // `contents` points into `body`, so `body` has to stay in place while the parts are read.
  Json body = Json::parse(req.body, nullptr, false);
  const Json* contents = field(body, "contents", "contents");
  if (body.is_discarded() || !contents || !contents->is_array() || contents->empty()) {
    send_error(res, 400, "INVALID_ARGUMENT", "Invalid JSON payload received. * GenerateContentRequest.contents: contents is not specified");
    return;
  }

  // Text parts of all contents are joined in order without a separator, so a rule's text may match
  // across a boundary. With several images, the last decoded one sets the grey mean.
  std::string prompt, mime_type;
  double grey = 0;
  bool has_image = false;
  for (const Json& content : *contents) {
    const Json* parts = field(content, "parts", "parts");
    if (!parts || !parts->is_array()) continue;
    for (const Json& part : *parts) {
      if (part.contains("text") && part["text"].is_string()) prompt += part["text"].get<std::string>();
      const Json* inline_data = field(part, "inlineData", "inline_data");
      if (!inline_data) continue;
      const Json* mime = field(*inline_data, "mimeType", "mime_type");
      const Json* data = field(*inline_data, "data", "data");
      if (mime && mime->is_string()) mime_type = mime->get<std::string>();
      if (data && data->is_string()) {
        const QByteArray encoded = QByteArray::fromStdString(data->get<std::string>());
        // The two base64 alphabets differ only in two characters, so a text with neither '-' nor
        // '_' decodes as standard base64.
        const auto alphabet = encoded.contains('-') || encoded.contains('_') ? QByteArray::Base64UrlEncoding
                                                                               : QByteArray::Base64Encoding;
        const QImage image = decode_image(QByteArray::fromBase64(encoded, alphabet));
        if (!image.isNull()) {
          has_image = true;
          grey = grey_mean(image);
        }
      }
    }
  }

  // The serial is read under the same lock as the append, so concurrent requests get different
  // ids. Recording comes before the reply is picked, so delayed, failed and dropped requests count
  // as arrivals at the time they came in.
  size_t serial = 0;
  {
    std::lock_guard lock(mutex_);
    serial = records_.size();
    records_.push_back({{"key", key}, {"model", model}, {"prompt", prompt}, {"mime_type", mime_type},
                        {"grey_mean", has_image ? Json(grey) : Json()}, {"time", clock_()},
                        {"client_port", req.remote_port}});
  }

  const Json reply = pick_reply(prompt, grey, has_image);
  const int delay_ms = reply.value("delay_ms", 0);
  // The reply is a copy and the lock is free again, so a slow reply does not hold up requests on
  // other threads.
  if (delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
  if (reply.value("drop_connection", false)) {
    // `res` is left unfilled, since the socket is already shut down and nothing written to it can
    // reach the client.
    drop_connection(req);
    return;
  }
  const int status = reply.value("status", 200);
  if (status != 200) {
    send_error(res, status, reply.value("error_status", std::string(status_name(status))),
               reply.value("error_message", std::string(default_message(status))),
               reply.value("retry_delay", std::string(status == 429 ? "54s" : "")));
    return;
  }

  Json answer;
  if (reply.value("no_candidates", false)) {
    answer = {{"promptFeedback", {{"blockReason", "OTHER"}}}};
  } else {
    Json parts = Json::array();
    // The thought goes before the answer, so the answer text is the last part either way.
    if (reply.contains("thought_text")) parts.push_back({{"text", reply["thought_text"]}, {"thought", true}});
    parts.push_back({{"text", reply.value("text", std::string())}});
    answer = {{"candidates", Json::array({{{"content", {{"parts", parts}, {"role", "model"}}}, {"finishReason", "STOP"}}})}};
  }
  // The token counts are fixed, whatever the prompt's length, and go into blocked answers too.
  answer["usageMetadata"] = {{"promptTokenCount", 6}, {"candidatesTokenCount", 20}, {"totalTokenCount", 26}};
  answer["modelVersion"] = model;
  answer["responseId"] = "fake-" + std::to_string(serial);
  res.status = 200;
  res.set_content(answer.dump(), "application/json; charset=UTF-8");
}

}  // namespace quillfen::testing
