#pragma once
// A stand-in for the model service on a free loopback port. It speaks the
// generate-content REST protocol (path with the colon, camelCase or
// snake_case fields, the service's error body with its retry delay), is
// scripted by rules, can drop a connection after the request arrived, and
// records every request. Used by the C++ tests and, as the executable
// `fake_gemini`, by the browser tests.
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/http_server.h"
#include "common/json.h"

namespace quillfen::testing {

class FakeGemini {
 public:
  // `clock` stamps the recorded requests (seconds); the wall clock by default.
  explicit FakeGemini(std::function<double()> clock = {});
  ~FakeGemini();
  FakeGemini(const FakeGemini&) = delete;
  FakeGemini& operator=(const FakeGemini&) = delete;

  // Binds a free port (or `port`) on 127.0.0.1 and serves on a thread.
  bool start(int port = 0);
  void stop();
  int port() const { return server_ ? server_->port() : -1; }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port()); }

  // The same operations the control API offers over HTTP. A rule picks
  // requests by "prompt_contains" and/or "grey_min"/"grey_max" and answers
  // its "replies" in turn (the last one repeats, or with "cycle": true the
  // list starts over, so a few hundred replies serve a run of any length).
  // A reply holds "text" (and
  // "thought_text"), or "no_candidates": true, or "status" with optional
  // "error_status", "error_message" and "retry_delay" (a 429 names "54s"
  // unless told; "" names none); "delay_ms" waits first; "drop_connection":
  // true closes the connection without a reply after the request arrived.
  void set_rules(const Json& rules);
  void set_default(const Json& reply);
  void reset();
  Json requests() const;
  // Per key: {"count": requests that arrived, "max_in_window": the most that
  // arrived within any `window_seconds` (a request exactly that much later
  // falls outside)}.
  Json arrivals(double window_seconds = 60.0) const;

  // A grading reply text with the given score, for scripting replies.
  static std::string grading_text(const Json& score, const std::string& ocr_text = "학생 답안");

 private:
  struct Rule {
    Json reply_list;
    std::string prompt_contains;
    bool has_prompt = false;
    double grey_min = 0, grey_max = 255;
    bool has_grey = false;
    bool cycle = false;
    size_t next = 0;
  };

  void serve_generate(const Request& req, Response& res);
  Json pick_reply(const std::string& prompt, double grey, bool has_image);

  std::function<double()> clock_;
  std::unique_ptr<LocalServer> server_;
  mutable std::mutex mutex_;
  std::vector<Rule> rules_;
  Json default_reply_;
  Json records_ = Json::array();
};

}  // namespace quillfen::testing
