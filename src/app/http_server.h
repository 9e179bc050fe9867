#pragma once
// The local HTTP server: loopback only, one thread per request, the page and
// static routes, and the defences every route shares (Host and Origin checks,
// body size limit, contained static paths, errors as JSON).
#include <httplib.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "common/json.h"

namespace quillfen {

struct ServerConfig {
  std::string host = "127.0.0.1";
  int port = 5000;  // 0 binds a free port (tests)
  // A scanned exam of several thousand pages fits (the intake holds an upload
  // once, in the document that its render workers share); a larger body is
  // refused with 413.
  size_t max_body_bytes = size_t{4} << 30;
  std::filesystem::path static_dir;
  // A folder on disk or a Qt resource folder (":/quillfen/templates").
  std::string template_dir;
  // A request's line and headers must arrive within this time of its first
  // byte, and a kept-alive connection may sit idle this long between requests.
  std::chrono::milliseconds header_deadline{10'000};
  std::chrono::milliseconds idle_timeout{5'000};
  // A body must keep arriving at 256 KiB/s on average after this grace: one
  // on loopback comes far faster, one that trickles would hold its thread.
  std::chrono::milliseconds body_grace{60'000};
  // Open connections at most (0: from the open-file limit). At the cap, the
  // connection waiting longest for a request is closed to admit a new one.
  size_t max_connections = 0;
};

// Thrown by handlers for a request they cannot read; answered 400 as {"error": …}.
struct BadRequest : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class LocalServer {
 public:
  using Handler = httplib::Server::Handler;

  explicit LocalServer(ServerConfig config);
  ~LocalServer();
  LocalServer(const LocalServer&) = delete;
  LocalServer& operator=(const LocalServer&) = delete;

  // Registering through these records the methods of each path, so that a
  // known path asked with another method answers 405 instead of 404.
  void get(const std::string& pattern, Handler handler);
  void post(const std::string& pattern, Handler handler);
  void get_and_post(const std::string& pattern, Handler handler);
  // A POST whose body the handler reads itself, piece by piece, so that a
  // large upload is not held twice (the whole body and its parsed parts).
  void post_streaming(const std::string& pattern, httplib::Server::HandlerWithContentReader handler);

  // Binds the socket and serves on a background thread of its own; false
  // (and a log line) when the port cannot be had.
  bool start();
  int port() const { return bound_port_; }
  // Stops serving and waits for the server thread; running handlers finish first.
  void stop();
  bool is_running() const;

  const ServerConfig& config() const { return config_; }
  // Client connections open at this moment.
  size_t open_connections() const;

 private:
  class Impl;
  struct Route {
    std::string method;
    std::regex pattern;
  };

  httplib::Server::HandlerResponse check_request(const httplib::Request& req, httplib::Response& res) const;
  httplib::Server::HandlerResponse screen_request(const httplib::Request& req, httplib::Response& res) const;
  void fill_error_body(const httplib::Request& req, httplib::Response& res) const;
  void serve_static(const httplib::Request& req, httplib::Response& res) const;
  void serve_template(const std::string& name, httplib::Response& res) const;
  void remember(const std::string& method, const std::string& pattern);
  bool bind();

  ServerConfig config_;
  std::unique_ptr<Impl> impl_;
  std::vector<Route> routes_;
  int bound_port_ = -1;
  std::thread thread_;
};

// Replies with a JSON body (UTF-8, one line).
void send_json(httplib::Response& res, const Json& body, int status = 200);

// Whether the client of the request served on this thread has closed its
// connection (an aborted fetch); false on any other thread. A handler that is
// about to start costly or outside work asks this first.
bool client_gone();

// Parses the request body as JSON; an unreadable body throws BadRequest.
Json parse_json_body(const httplib::Request& req);
// The refusal of a body the JSON reader could not read.
BadRequest unreadable_json(const JsonReadError& error);

// Whether the request declares a JSON body (Content-Type application/json, any parameters).
bool declares_json(const httplib::Request& req);

// The path of a file below `root` named by `relative` (as taken from a URL),
// or nothing when it would leave `root` in any way or is not a regular file.
std::optional<std::filesystem::path> contained_file(const std::filesystem::path& root, std::string_view relative);

// Content type by file extension, case-insensitively.
std::string content_type_for(const std::filesystem::path& file);

}  // namespace quillfen
