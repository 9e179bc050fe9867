/*
 * Splits a multipart/form-data body into parts while its bytes arrive, as a state machine.
 * multipart_boundary takes the boundary out of the content type, and the constructor turns it into
 * the delimiter that feed searches for. feed then moves from the preamble to a delimiter, a part's
 * headers and its content, and back to the next delimiter until the closing one. Each part goes to
 * on_part before its bytes go to on_data. Bytes that cannot be judged yet wait in buffer_ for the
 * next call, and a failure is final.
 */
#include "app/multipart.h"

#include "common/text.h"

namespace quillfen {
namespace {

// No browser sends part headers this long; a part that never ends them is refused.
constexpr size_t MAX_PART_HEADER_BYTES = 16 * 1024;

std::string trimmed(std::string_view text) {
  const size_t start = text.find_first_not_of(" \t");
  if (start == std::string_view::npos) return {};
  const size_t end = text.find_last_not_of(" \t");
  return std::string(text.substr(start, end - start + 1));
}

// The value of `name=` among the ";"-separated parameters of a header value,
// quoted or not.
std::optional<std::string> header_parameter(std::string_view value, std::string_view name) {
  // The search starts at the first ";", so the leading value ("form-data") is never taken for a
  // parameter. Keys are lowered before the comparison, so `name` must be passed in lower case.
  size_t at = 0;
  while (at < value.size()) {
    size_t start = value.find(';', at);
    if (start == std::string_view::npos) return std::nullopt;
    start = value.find_first_not_of(" \t", start + 1);
    if (start == std::string_view::npos) return std::nullopt;
    const size_t equals = value.find('=', start);
    if (equals == std::string_view::npos) return std::nullopt;
    const std::string key = ascii_lower(trimmed(value.substr(start, equals - start)));
    size_t value_start = equals + 1;
    std::string result;
    // Quoted text is walked by character, so a ";" inside it does not split: `name="a;b"` gives
    // `a;b`. A backslash makes the next character literal. Without a closing quote, `at` ends past
    // the value and the loop stops.
    if (value_start < value.size() && value[value_start] == '"') {
      size_t i = value_start + 1;
      for (; i < value.size() && value[i] != '"'; ++i) {
        if (value[i] == '\\' && i + 1 < value.size()) ++i;
        result += value[i];
      }
      at = i + 1;
    } else {
      const size_t end = std::min(value.find(';', value_start), value.size());
      result = trimmed(value.substr(value_start, end - value_start));
      at = end;
    }
    if (key == name) return result;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> multipart_boundary(std::string_view content_type) {
  const std::string type = ascii_lower(trimmed(content_type.substr(0, content_type.find(';'))));
  if (type != "multipart/form-data") return std::nullopt;
  auto boundary = header_parameter(content_type, "boundary");
  // RFC 2046: 1 to 70 characters.
  if (!boundary || boundary->empty() || boundary->size() > 70) return std::nullopt;
  return boundary;
}

// The body is read as if a line break came before it, so that the first
// delimiter is found like every other.
MultipartParser::MultipartParser(std::string_view boundary) : delimiter_("\r\n--" + std::string(boundary)), buffer_("\r\n") {}

bool MultipartParser::feed(std::string_view bytes, const FormPartReceiver& on_part, const ContentReceiver& on_data) {
  if (state_ == State::failed) return false;
  if (state_ == State::done) return true;  // the epilogue means nothing
  buffer_.append(bytes.data(), bytes.size());
  size_t used = 0;
  for (;;) {
    const std::string_view rest = std::string_view(buffer_).substr(used);
    if (state_ == State::preamble) {
      const size_t at = rest.find(delimiter_);
      if (at == std::string_view::npos) {
        // Keep what could be the start of the delimiter.
        if (rest.size() >= delimiter_.size()) used += rest.size() - delimiter_.size() + 1;
        break;
      }
      used += at + delimiter_.size();
      state_ = State::after_delimiter;
    } else if (state_ == State::after_delimiter) {
      // Two bytes are needed to tell the closing "--" from a line break or padding.
      if (rest.size() < 2) break;
      if (rest.substr(0, 2) == "--") {
        state_ = State::done;
        buffer_.clear();
        return true;
      }
      // Transport padding may follow the delimiter before its line break.
      const size_t line_end = rest.find("\r\n");
      if (line_end == std::string_view::npos) {
        if (rest.size() > 256) return fail();
        break;
      }
      if (rest.substr(0, line_end).find_first_not_of(" \t") != std::string_view::npos) return fail();
      used += line_end + 2;
      state_ = State::part_headers;
    } else if (state_ == State::part_headers) {
      // A part without headers has its blank line at once.
      const size_t end = rest.substr(0, 2) == "\r\n" ? 0 : rest.find("\r\n\r\n");
      if (end == std::string_view::npos) {
        if (rest.size() > MAX_PART_HEADER_BYTES) return fail();
        break;
      }
      FormPart part;
      std::string_view lines = rest.substr(0, end);
      while (!lines.empty()) {
        // The blank line was cut off together with the last header's own line break, so that line
        // runs to the end of `lines`.
        const size_t line_end = std::min(lines.find("\r\n"), lines.size());
        const std::string_view line = lines.substr(0, line_end);
        lines.remove_prefix(std::min(line_end + 2, lines.size()));
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos) return fail();
        const std::string name = ascii_lower(trimmed(line.substr(0, colon)));
        const std::string value = trimmed(line.substr(colon + 1));
        if (name == "content-disposition") {
          if (ascii_lower(value.substr(0, value.find(';'))) != "form-data") return fail();
          part.name = header_parameter(value, "name").value_or("");
          part.filename = header_parameter(value, "filename").value_or("");
        } else if (name == "content-type") {
          part.content_type = value;
        }
      }
      // A part without headers has only its blank line to skip (2 bytes); otherwise the last
      // header's line break goes with it (4 bytes).
      used += end == 0 ? 2 : end + 4;
      if (!on_part(part)) return fail();
      state_ = State::content;
    } else if (state_ == State::content) {
      const size_t at = rest.find(delimiter_);
      if (at == std::string_view::npos) {
        // A delimiter may be split between two calls, so its length less one is held back. With a
        // 12-byte delimiter and 100 bytes waiting, 89 are passed on and 11 stay; with 11 or fewer,
        // nothing is passed on.
        const size_t safe = rest.size() >= delimiter_.size() ? rest.size() - delimiter_.size() + 1 : 0;
        if (safe > 0 && !on_data(rest.data(), safe)) return fail();
        used += safe;
        break;
      }
      // An empty part has its delimiter at 0 and gets no on_data call.
      if (at > 0 && !on_data(rest.data(), at)) return fail();
      used += at + delimiter_.size();
      state_ = State::after_delimiter;
    } else {
      break;
    }
  }
  // Consumed bytes are dropped once per call, not once per part. The pointers given to on_data
  // point into this buffer, so a receiver must not keep them after it returns.
  buffer_.erase(0, used);
  return true;
}

}  // namespace quillfen
