#pragma once
// Helpers shared by the tests: real temporary folders, files, captured log
// lines and a real local server on a free loopback port.
#include <httplib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace quillfen::testing {

// A fresh folder under /tmp, removed with everything in it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

std::string read_file(const std::filesystem::path& file);
void write_file(const std::filesystem::path& file, const std::string& bytes);
std::vector<std::string> list_names(const std::filesystem::path& folder);

// Collects log lines while alive (one capture at a time).
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  std::vector<std::string> lines() const;
  bool contains(const std::string& fragment) const;
};

// The repository root, from the environment ctest sets, else the build's.
std::filesystem::path source_dir();
std::filesystem::path build_dir();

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
  // Whether the server has closed its side (end of stream or reset) within `timeout_ms`.
  bool closed_by_server(int timeout_ms);
  void close();

 private:
  int fd_ = -1;
};

}  // namespace quillfen::testing
