#pragma once
// The one process-wide log: standard error, INFO and above, one line per entry:
// "2026-12-18 15:30:00,123 [INFO] message".
#include <string_view>

namespace quillfen {

enum class LogLevel { Debug, Info, Warning, Error };

void log_message(LogLevel level, std::string_view message);
inline void log_debug(std::string_view m) { log_message(LogLevel::Debug, m); }
inline void log_info(std::string_view m) { log_message(LogLevel::Info, m); }
inline void log_warning(std::string_view m) { log_message(LogLevel::Warning, m); }
inline void log_error(std::string_view m) { log_message(LogLevel::Error, m); }

// Tests capture what would have been written; the sink receives whole lines
// without the trailing newline. Passing nullptr restores standard error.
using LogSink = void (*)(std::string_view line);
void set_log_sink(LogSink sink);

}  // namespace quillfen
