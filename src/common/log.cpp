/*
 * Builds one line from local time, level and escaped message, then hands it to the installed sink
 * or writes it to standard error. Formatting runs before the lock is taken, so the mutex covers
 * just the choice of target and the write.
 */
#include "common/log.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>

#include "common/text.h"
#include "platform/local_time.h"

namespace quillfen {
namespace {

// Guards current_sink and keeps entries from mixing. It is held while the sink runs, so a sink
// must not call log_message or set_log_sink.
std::mutex log_mutex;
LogSink current_sink = nullptr;

const char* level_name(LogLevel level) {
  switch (level) {
    case LogLevel::Debug: return "DEBUG";
    case LogLevel::Info: return "INFO";
    case LogLevel::Warning: return "WARNING";
    case LogLevel::Error: return "ERROR";
  }
  return "INFO";
}

std::string timestamp() {
  using namespace std::chrono;
  const auto now = system_clock::now();
  const std::time_t seconds = system_clock::to_time_t(now);
  const auto millis = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
  const std::tm local = platform::local_time(seconds);
  char buffer[40];
  const size_t n = std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S", &local);
  // Overwrites strftime's terminator: a four-digit year gives n = 19, and 7 ms becomes ",007".
  std::snprintf(buffer + n, sizeof buffer - n, ",%03d", static_cast<int>(millis));
  return buffer;
}

}  // namespace

void log_message(LogLevel level, std::string_view message) {
  if (level == LogLevel::Debug) return;
  std::string line = timestamp();
  line += " [";
  line += level_name(level);
  line += "] ";
  // Messages carry values from requests; a line feed in one must not forge a line.
  line += escape_controls(message);
  std::lock_guard lock(log_mutex);
  if (current_sink) {
    current_sink(line);
    return;
  }
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

void set_log_sink(LogSink sink) {
  std::lock_guard lock(log_mutex);
  current_sink = sink;
}

}  // namespace quillfen
