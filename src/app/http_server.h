#pragma once
// The local HTTP server: loopback only, one thread per connection, the page
// and static routes, and the defences every route shares (Host and Origin
// checks, a body limit per route and a memory budget decided at the headers,
// bounded connections, contained static paths, errors as JSON).
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "app/http_message.h"
#include "app/server_limits.h"
#include "common/json.h"

namespace quillfen {

struct ServerConfig {
  std::string host = "127.0.0.1";
  int port = 5000;  // 0 binds a free port (tests)
  std::filesystem::path static_dir;
  // A folder on disk or a Qt resource folder (":/quillfen/templates").
  std::string template_dir;
  // A request's line and headers must arrive within this time of its first
  // byte, and a kept-alive connection may sit idle this long between requests.
  std::chrono::milliseconds header_deadline = limits::HEADER_DEADLINE;
  std::chrono::milliseconds idle_timeout = limits::IDLE_TIMEOUT;
  // A body must keep arriving at limits::BODY_MIN_BYTES_PER_SECOND on
  // average after this grace.
  std::chrono::milliseconds body_grace = limits::BODY_GRACE;
  // Open connections at most (0: from the open-file limit). At the cap, the
  // connection waiting longest for a request, else the slowest body reader,
  // is closed to admit a new one.
  size_t max_connections = 0;
  // Bytes of request bodies held at once (0: limits::MEMORY_BUDGET_SHARE of
  // the machine's memory), and the part of it that only bodies up to
  // `small_body` may take.
  size_t memory_budget = 0;
  size_t front_end_reserve = limits::FRONT_END_RESERVE;
  size_t small_body = limits::SMALL_BODY;
};

// Thrown by handlers for a request they cannot read; answered 400 as {"error": …}.
struct BadRequest : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class LocalServer {
 public:
  explicit LocalServer(ServerConfig config);
  ~LocalServer();
  LocalServer(const LocalServer&) = delete;
  LocalServer& operator=(const LocalServer&) = delete;

  // Each route names the largest body it takes: a request declaring more is
  // answered 413 before its body is read. Registering records the methods of
  // each path, so that a known path asked with another method answers 405.
  void get(const std::string& pattern, Handler handler);
  void post(const std::string& pattern, size_t body_limit, Handler handler);
  void get_and_post(const std::string& pattern, size_t body_limit, Handler handler);
  // A POST whose body the handler reads itself, piece by piece, so that a
  // large upload is not held twice (the whole body and its parsed parts).
  void post_streaming(const std::string& pattern, size_t body_limit, StreamingHandler handler);

  // Binds the socket and serves on a background thread of its own; false
  // (and a log line) when the port cannot be had.
  bool start();
  // The same in two steps: connections that arrive between them wait in the
  // socket's queue, so that start-up can act once the port is its own.
  bool bind();
  void serve();
  int port() const { return bound_port_; }
  // Stops serving and waits for the server thread; running handlers finish first.
  void stop();
  bool is_running() const;

  const ServerConfig& config() const { return config_; }
  // Client connections open at this moment.
  size_t open_connections() const;
  // Bytes of request bodies reserved at this moment, and the budget.
  size_t reserved_body_bytes() const;
  size_t memory_budget() const;

 private:
  class Impl;
  struct Route {
    std::string method;
    std::regex pattern;
    size_t body_limit = 0;
    Handler handler;
    StreamingHandler streaming;
  };

  bool screen_request(const Request& req, Response& res) const;
  void fill_error_body(const Request& req, Response& res, size_t body_limit) const;
  const Route* find_route(Request& req) const;
  bool other_method_matches(const Request& req) const;
  void serve_static(const Request& req, Response& res) const;
  void serve_template(const std::string& name, Response& res) const;
  void add(const std::string& method, const std::string& pattern, size_t body_limit, Handler handler,
           StreamingHandler streaming);

  ServerConfig config_;
  std::vector<Route> routes_;
  int bound_port_ = -1;
  std::unique_ptr<Impl> impl_;
};

// Replies with a JSON body (UTF-8, one line).
void send_json(Response& res, const Json& body, int status = 200);

// Whether the client of the request served on this thread has closed its
// connection (an aborted fetch); false on any other thread. A handler that is
// about to start costly or outside work asks this first.
bool client_gone();

// Parses the request body as JSON; an unreadable body throws BadRequest.
Json parse_json_body(const Request& req);
// The refusal of a body the JSON reader could not read.
BadRequest unreadable_json(const JsonReadError& error);

// Whether the request declares a JSON body (Content-Type application/json, any parameters).
bool declares_json(const Request& req);

// The path of a file below `root` named by `relative` (as taken from a URL),
// or nothing when it would leave `root` in any way or is not a regular file.
std::optional<std::filesystem::path> contained_file(const std::filesystem::path& root, std::string_view relative);

// Content type by file extension, case-insensitively.
std::string content_type_for(const std::filesystem::path& file);

// The one byte range a "Range" header asks of a file of `size` bytes, as
// [first, last]; nothing to answer the whole file (no header, another unit,
// or several ranges); `unsatisfiable` for a range wholly past the end.
struct ByteRange {
  size_t first = 0;
  size_t last = 0;
  bool unsatisfiable = false;
};
std::optional<ByteRange> requested_range(const std::string& header, size_t size);

}  // namespace quillfen
