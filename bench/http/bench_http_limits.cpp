// Two figures of the server's limits, medians of one run:
//  - reading an object of many members: the bounded reader against the
//    library's own ordered parse (quadratic), and "/api/autosave"-sized
//    bodies end to end over loopback;
//  - the answer time of a small API route while 500 connections send their
//    headers a byte a second, against the same route with none open.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "app/http_server.h"
#include "common/json.h"

namespace {

using quillfen::Json;
using Clock = std::chrono::steady_clock;

// Works on a copy and needs at least one value. The run counts here are odd, so the result is a
// true middle: the third of 5, the eleventh of 21.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

template <typename F>
double millis(F&& work) {
  const auto start = Clock::now();
  work();
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The last comma is overwritten by the closing brace, so members must be at least 1. Two members
// give {"student0":0,"student1":1}.
std::string object_of(int members) {
  std::string text = "{";
  for (int i = 0; i < members; ++i) text += "\"student" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  text.back() = '}';
  return text;
}

// The caller owns the returned descriptor and must close it; after a failed connect it is closed
// here and -1 comes back.
int connect_to(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Gives the whole first line that starts with the key, or the key alone when there is none, so
// there is always text to print.
std::string status_line(const char* key) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(key, 0) == 0) return line;
  }
  return key;
}

void members_figure() {
  std::printf("-- object members\n");
  for (int members : {50'000, 200'000}) {
    const std::string text = object_of(members);
    std::vector<double> ours;
    // The parsed value is a temporary that dies inside the lambda, so freeing it is part of the
    // measured time.
    for (int run = 0; run < 5; ++run) ours.push_back(millis([&] { (void)quillfen::read_json(text).size(); }));
    std::printf("read_json        %7d members: median %8.1f ms (%.1f MB)\n", members, median(ours),
                static_cast<double>(text.size()) / 1e6);
    // The library's parse runs once and at the smaller size only: with quadratic growth, four
    // times the members would take about sixteen times as long.
    if (members == 50'000) {
      const double library = millis([&] { (void)Json::parse(text).size(); });
      std::printf("ordered parse    %7d members: once   %8.1f ms  ratio %.0fx\n", members, library,
                  library / median(ours));
    }
  }
}

void slow_connections_figure() {
  std::printf("-- 500 slow connections\n");
  quillfen::ServerConfig config;
  config.port = 0;
  quillfen::LocalServer server(config);
  // The handler returns a fixed reply, so the time measured is the server's own and not that of
  // any work behind the route.
  server.get("/api/get_config", [](const quillfen::Request&, quillfen::Response& res) {
    quillfen::send_json(res, Json{{"api_keys", Json::array()}, {"rpm_per_key", 15}});
  });
  server.post("/api/autosave", quillfen::limits::AUTOSAVE_BODY, [](const quillfen::Request& req, quillfen::Response& res) {
    quillfen::send_json(res, Json{{"members", quillfen::parse_json_body(req).size()}});
  });
  if (!server.start()) return;
  const auto answer_times = [&] {
    std::vector<double> times;
    for (int i = 0; i < 21; ++i) {
      // A new client for each request makes every sample include connecting, which is where a
      // server busy with other connections would show a delay.
      httplib::Client client("127.0.0.1", server.port());
      client.set_default_headers({{"Host", "127.0.0.1:" + std::to_string(server.port())}});
      times.push_back(millis([&] { client.Get("/api/get_config"); }));
    }
    return median(times);
  };
  const double quiet = answer_times();

  std::vector<int> slow;
  for (int i = 0; i < 500; ++i) {
    // Failed connects are left out, so the list can hold fewer than 500; the printed count is what
    // the server reports as open.
    if (const int fd = connect_to(server.port()); fd >= 0) slow.push_back(fd);
  }
  std::atomic<bool> done{false};
  std::thread trickle([&] {
    // The text has no blank line at its end, so the headers never complete. At a byte a second it
    // lasts over a minute, longer than the measurement.
    const std::string request = "GET /api/get_config HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pad: aaaaaaaaaaaaaaaaaaaa";
    for (size_t at = 0; at < request.size() && !done; ++at) {
      // Without MSG_NOSIGNAL, sending to a connection the server has closed would raise SIGPIPE
      // and end the benchmark.
      for (int fd : slow) ::send(fd, &request[at], 1, MSG_NOSIGNAL);
      // The second is slept in ten parts so that the thread notices done within about 100 ms.
      for (int i = 0; i < 10 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const size_t open_during = server.open_connections();
  const std::string threads_during = status_line("Threads:");
  const double loaded = answer_times();
  std::this_thread::sleep_for(std::chrono::seconds(10));  // past the header deadline
  const size_t open_after = server.open_connections();
  done = true;
  // The thread must end before the sockets are closed, since it still sends on the descriptors in
  // the list.
  trickle.join();
  for (int fd : slow) ::close(fd);
  std::printf("get_config quiet: median %.2f ms; with 500 slow open (%zu held, %s): median %.2f ms, ratio %.1fx\n",
              quiet, open_during, threads_during.c_str(), loaded, loaded / quiet);
  std::printf("slow connections still open 12 s after they began: %zu\n", open_after);

  // Built once before the timed runs, so only sending, parsing and answering are counted.
  const std::string body = quillfen::dump_compact(quillfen::read_json(object_of(200'000)));
  std::vector<double> posts;
  for (int run = 0; run < 5; ++run) {
    httplib::Client client("127.0.0.1", server.port());
    client.set_default_headers({{"Host", "127.0.0.1:" + std::to_string(server.port())}});
    posts.push_back(millis([&] { client.Post("/api/autosave", body, "application/json"); }));
  }
  std::printf("POST of 200000 members (%.1f MB) answered: median %.1f ms\n", static_cast<double>(body.size()) / 1e6,
              median(posts));
  server.stop();
}

}  // namespace

int main() {
  members_figure();
  slow_connections_figure();
}
