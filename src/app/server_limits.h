#pragma once
// What one request may cost the local server, in one place. Every body limit
// is decided from the declared Content-Length, before a byte of the body is
// read; a route names its own limit where it is registered.
#include <chrono>
#include <cstddef>

namespace quillfen::limits {

inline constexpr size_t KiB = size_t{1} << 10;
inline constexpr size_t MiB = size_t{1} << 20;
inline constexpr size_t GiB = size_t{1} << 30;

// Bodies, per route.
// A scanned exam of several thousand pages; the intake holds it once.
inline constexpr size_t PDF_UPLOAD_BODY = 4 * GiB;
// The working state of 1,000 students × 10 questions with their history is
// tens of MB; this leaves room for several times that.
inline constexpr size_t AUTOSAVE_BODY = 128 * MiB;
// The result rows of the largest exam, with every reason and transcription:
// 20,000 students × 10 questions of realistic length are about 150 MB. The
// export reads its body while it arrives and never holds it whole.
inline constexpr size_t EXPORT_BODY = 256 * MiB;
// One answer crop (a few MB at 300 dpi) and its rubric.
inline constexpr size_t ANSWER_IMAGE_FORM_BODY = 16 * MiB;
// Model, keys, rate and the model list.
inline constexpr size_t SETTINGS_BODY = 1 * MiB;
// A window operation's JSON: at most an address, which the route itself
// refuses in its own words when it is absurdly long.
inline constexpr size_t WINDOW_ROUTE_BODY = 4 * MiB;
// Routes that read no body (pages, files, GET routes).
inline constexpr size_t NO_BODY = 64 * KiB;

// Stored documents (the autosave, the settings): their indented form may be
// at most this many times the body they came in, and never more than the
// cap. A real document grows by less than 12 (digits at depth ten).
inline constexpr size_t STORED_GROWTH_FACTOR = 32;
inline constexpr size_t STORED_GROWTH_FLOOR = 1 * MiB;
inline constexpr size_t STORED_DOCUMENT_CAP = 512 * MiB;

// Memory for request bodies held at once by all requests together: this
// share of the machine's memory. Bodies above SMALL_BODY leave
// FRONT_END_RESERVE of it free, so that the page's autosaves and gradings
// go on while uploads run.
inline constexpr double MEMORY_BUDGET_SHARE = 0.5;
inline constexpr size_t SMALL_BODY = AUTOSAVE_BODY;
inline constexpr size_t FRONT_END_RESERVE = 1 * GiB;

// Connections.
inline constexpr size_t HEADER_BYTES = 64 * KiB;
inline constexpr size_t MAX_REQUESTS_PER_CONNECTION = 100;
inline constexpr std::chrono::milliseconds HEADER_DEADLINE{10'000};
inline constexpr std::chrono::milliseconds IDLE_TIMEOUT{5'000};
// A body must keep arriving at BODY_MIN_BYTES_PER_SECOND on average after
// this grace; any single read may wait READ_TIMEOUT.
inline constexpr std::chrono::milliseconds BODY_GRACE{60'000};
inline constexpr size_t BODY_MIN_BYTES_PER_SECOND = 256 * KiB;
inline constexpr std::chrono::milliseconds READ_TIMEOUT{5'000};
inline constexpr std::chrono::milliseconds WRITE_TIMEOUT{5'000};
// A connection that entered its phase less than this ago is evicted last:
// its request or its body may simply not have arrived yet.
inline constexpr std::chrono::milliseconds YOUNG_CONNECTION_AGE{1'000};
// Open connections: a quarter of the open-file limit, within these bounds.
inline constexpr size_t MIN_CONNECTIONS = 64;
inline constexpr size_t MAX_CONNECTIONS = 1024;
// The body is read in pieces of this size.
inline constexpr size_t BODY_CHUNK = 1 * MiB;

}  // namespace quillfen::limits
