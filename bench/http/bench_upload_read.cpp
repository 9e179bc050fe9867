// The upload's body read, side by side in one run (medians of 5):
//  - a plain loopback socket read with a 1 MiB buffer (the ceiling);
//  - the local server's streaming route (what "/api/upload_pdf" reads through);
//  - cpp-httplib 0.11's content reader, the library the server ran on before;
// and the peak memory of two concurrent 1 GiB uploads through each server
// (the route counts the bytes and keeps none, so the figure is the server's own).
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <utility>  // before Asio, whose awaitable header needs std::exchange
#include <boost/asio.hpp>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "app/http_server.h"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
// As a size_t constant it keeps products such as 1024 * MiB in size_t arithmetic: 1,073,741,824
// bytes for one upload.
constexpr size_t MiB = size_t{1} << 20;

// Sorts its own copy, so the caller's order stays. Five values give index 2, the true middle; an
// even count would give the upper of the two middle values. The list must not be empty.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

std::string status_field(const char* name) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // rfind with position 0 matches only at the start of the line. What comes back is everything
    // after the name, leading whitespace and unit included.
    if (line.rfind(name, 0) == 0) return line.substr(std::string(name).size());
  }
  return "?";
}

// atol skips the leading whitespace and stops before the unit; the "?" of a missing field reads as
// 0.
long peak_kib() { return std::atol(status_field("VmHWM:").c_str()); }
// Writing 5 makes the kernel lower VmHWM to the current resident size. The temporary stream is
// destroyed at the end of the statement, which flushes the write before the function returns.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

std::string load_average() {
  std::ifstream file("/proc/loadavg");
  std::string one, five, fifteen;
  file >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

// Sends `headers` and then `bytes` of body from one reused buffer; returns the reply's first line.
std::string upload(int port, const std::string& headers, size_t bytes) {
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
  socket.set_option(tcp::no_delay(true));
  asio::write(socket, asio::buffer(headers));
  // Built once and then only read, so concurrent uploads can share it.
  static const std::string block(MiB, 'x');
  for (size_t left = bytes; left > 0;) {
    const size_t n = std::min(left, block.size());
    asio::write(socket, asio::buffer(block.data(), n));
    left -= n;
  }
  asio::streambuf reply;
  boost::system::error_code ec;
  // With an error code, a connection closed before a full line does not throw; whatever arrived is
  // parsed below.
  asio::read_until(socket, reply, "\r\n", ec);
  std::string line;
  // The second extraction overwrites the first, so "HTTP/1.1 200 OK" leaves "200". An empty reply
  // leaves an empty string.
  std::istream(&reply) >> line >> line;
  return line;
}

// The length announced here must equal the byte count given to upload(), since it tells the server
// where the body ends.
std::string post_head(int port, size_t bytes) {
  return "POST /upload HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nContent-Type: application/octet-stream\r\nConnection: close\r\nContent-Length: " + std::to_string(bytes) +
         "\r\n\r\n";
}

// Decimal megabytes, unlike the MiB sizes: 1 GiB in half a second is 1073.7 / 0.5, about 2147
// MB/s.
double mb_per_second(size_t bytes, double seconds) { return static_cast<double>(bytes) / 1e6 / seconds; }

template <typename F>
double seconds_of(F&& work) {
  const auto start = Clock::now();
  work();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// A plain socket: accept, read everything with a 1 MiB buffer.
double plain_socket_run(size_t bytes) {
  // The acceptor is already listening when the constructor returns, so the client may connect
  // before the reader thread reaches accept(). Port 0 lets the system pick a free one.
  asio::io_context io;
  tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  const int port = acceptor.local_endpoint().port();
  std::thread reader([&] {
    tcp::socket peer = acceptor.accept();
    std::vector<char> buffer(MiB);
    // End of stream arrives as an error in ec, which is what ends the read loop.
    boost::system::error_code ec;
    size_t total = 0;
    while (!ec) total += peer.read_some(asio::buffer(buffer), ec);
    (void)total;
  });
  const double seconds = seconds_of([&] {
    asio::io_context client_io;
    tcp::socket socket(client_io);
    socket.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
    static const std::string block(MiB, 'x');
    for (size_t left = bytes; left > 0; left -= std::min(left, block.size())) {
      asio::write(socket, asio::buffer(block.data(), std::min(left, block.size())));
    }
    // Closing the sending side gives the reader its end of stream. Without it the join below would
    // wait forever, because the socket stays open until this lambda returns.
    socket.shutdown(tcp::socket::shutdown_send);
    // Joined inside the timed section, so the rate covers bytes received and not merely bytes
    // handed to the kernel.
    reader.join();
  });
  return mb_per_second(bytes, seconds);
}

struct Figures {
  double mb_s = 0;
  long two_uploads_peak_mib = 0;
};

// Times five uploads one after another, then measures memory separately, so the timed runs have
// already warmed up the process, the shared body block included, before the baseline is taken.
template <typename Serve>
Figures measure(const char* name, int port, size_t bytes, Serve&& check) {
  std::vector<double> rates;
  for (int run = 0; run < 5; ++run) {
    std::string status;
    const double seconds = seconds_of([&] { status = upload(port, post_head(port, bytes), bytes); });
    if (status != "200") std::printf("%s: reply %s\n", name, status.c_str());
    rates.push_back(mb_per_second(bytes, seconds));
  }
  check();
  Figures figures;
  figures.mb_s = median(rates);
  // The reset must come before the reading; otherwise `before` would hold the peak of the timed
  // runs and could hide the growth.
  reset_peak();
  const long before = peak_kib();
  std::thread a([&] { upload(port, post_head(port, 1024 * MiB), 1024 * MiB); });
  std::thread b([&] { upload(port, post_head(port, 1024 * MiB), 1024 * MiB); });
  a.join();
  b.join();
  // VmHWM belongs to the whole process, clients and server together, hence the subtraction.
  // Integer division drops the fraction: 1,535 KiB of growth is reported as 1 MiB.
  figures.two_uploads_peak_mib = (peak_kib() - before) / 1024;
  return figures;
}

}  // namespace

int main() {
  const size_t bytes = 1024 * MiB;
  std::printf("-- upload body read, %zu MiB per upload, load average %s, %u cores\n", bytes / MiB,
              load_average().c_str(), std::thread::hardware_concurrency());

  std::vector<double> plain;
  for (int run = 0; run < 5; ++run) plain.push_back(plain_socket_run(bytes));
  const double plain_mb_s = median(plain);

  std::atomic<size_t> ours_total{0};
  quillfen::ServerConfig config;
  config.port = 0;
  quillfen::LocalServer server(config);
  server.post_streaming("/upload", quillfen::limits::PDF_UPLOAD_BODY,
                        [&](const quillfen::Request&, quillfen::Response& res, const quillfen::ContentReader& read) {
                          size_t length = 0;
                          // Each piece is counted and dropped; returning true asks for the next
                          // one.
                          read([&](const char*, size_t n) {
                            length += n;
                            return true;
                          });
                          ours_total += length;
                          quillfen::send_json(res, quillfen::Json{{"length", length}});
                        });
  if (!server.start()) return 1;
  const Figures ours = measure("ours", server.port(), bytes, [] {});
  // Stopped before the second server starts, so the two are not measured while both are serving.
  server.stop();

  httplib::Server old;
  // 4 GiB, well above the 1 GiB bodies sent here.
  old.set_payload_max_length(size_t{4} << 30);
  old.Post("/upload", [](const httplib::Request&, httplib::Response& res, const httplib::ContentReader& read) {
    size_t length = 0;
    read([&](const char*, size_t n) {
      length += n;
      return true;
    });
    res.set_content("{\"length\":" + std::to_string(length) + "}", "application/json");
  });
  // Binding first makes the port known before the listening thread exists.
  const int old_port = old.bind_to_any_port("127.0.0.1");
  // listen_after_bind() blocks until stop(), so it needs its own thread. The wait below keeps
  // start-up out of the first timed upload.
  std::thread old_thread([&] { old.listen_after_bind(); });
  while (!old.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const Figures library = measure("httplib", old_port, bytes, [] {});
  // stop() has to precede the join, as it is what lets the listening thread return.
  old.stop();
  old_thread.join();

  std::printf("plain socket:            median %7.0f MB/s\n", plain_mb_s);
  // The ratio sets each server against the plain socket of the same run: 1500 against 3000 MB/s
  // prints 0.50.
  std::printf("local server (Beast):    median %7.0f MB/s  (%.2f of the plain socket)\n", ours.mb_s,
              ours.mb_s / plain_mb_s);
  std::printf("cpp-httplib 0.11:        median %7.0f MB/s  (%.2f of the plain socket)\n", library.mb_s,
              library.mb_s / plain_mb_s);
  std::printf("two concurrent 1 GiB uploads, peak memory added: local server %ld MiB, cpp-httplib %ld MiB\n",
              ours.two_uploads_peak_mib, library.two_uploads_peak_mib);
  return 0;
}
