#pragma once
// Helpers shared by the tests that talk HTTP: a real local server on a free
// loopback port, raw sockets; and everything in files.h.
#include <httplib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/files.h"

namespace quillfen::testing {

// A client for a server on 127.0.0.1:port that sends the right Host header.
std::unique_ptr<httplib::Client> local_client(int port);

// Sends `request` as it stands in one write to 127.0.0.1:port and returns
// every byte of the reply until the server closes (or 10 s pass): for what
// httplib's client would alter or cannot send.
std::string raw_exchange(int port, const std::string& request);

// A plain TCP connection to 127.0.0.1:port, for clients that send slowly,
// stop half-way or vanish.
class RawSocket {
 public:
  explicit RawSocket(int port);
  ~RawSocket();
  RawSocket(const RawSocket&) = delete;
  RawSocket& operator=(const RawSocket&) = delete;
  bool connected() const { return fd_ >= 0; }
  bool send(const std::string& bytes);
  // Every byte until the server closes or `timeout_ms` pass without one.
  std::string read_all(int timeout_ms = 10'000);
  // The same, appended to `reply` (whose capacity a caller may have reserved).
  void read_into(std::string& reply, int timeout_ms);
  // Whether the server has closed its side (end of stream or reset) within `timeout_ms`.
  bool closed_by_server(int timeout_ms);
  void close();

 private:
  int fd_ = -1;
};

}  // namespace quillfen::testing
