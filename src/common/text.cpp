/*
 * Decoding, escaping, trimming and encoding of text held as UTF-8 bytes. The functions share no
 * state and take their input as views, so a result never points into it. next_code_point is the
 * strict reader, and escape_controls walks a text with it, turning whatever it refuses into
 * visible escapes. Trimming and cutting work on raw bytes instead: they find character borders by
 * the continuation-byte pattern 10xxxxxx and accept malformed text without reporting it.
 */
#include "common/text.h"

#include <cstdio>

namespace quillfen {

// The value's size picks the byte count, and each continuation byte carries six bits, highest
// first. U+20AC takes the three-byte branch: 0xE0|2, 0x80|2, 0x80|0x2C, which is E2 82 AC.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// `pos` must lie inside the text, since the lead byte is read without a check. Every path moves
// `pos` on by at least one byte, so a caller's loop ends on malformed input too.
std::optional<char32_t> next_code_point(std::string_view text, size_t& pos) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(pos);
  size_t length;
  char32_t value;
  if (lead < 0x80) {
    ++pos;
    return lead;
  } else if ((lead & 0xE0) == 0xC0) {
    length = 2;
    value = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3;
    value = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4;
    value = lead & 0x07;
  } else {
    // A stray continuation byte or a lead of 0xF8 and above cannot start a sequence.
    ++pos;
    return std::nullopt;
  }
  if (pos + length > text.size()) {
    ++pos;
    return std::nullopt;
  }
  for (size_t i = 1; i < length; ++i) {
    if ((byte(pos + i) & 0xC0) != 0x80) {
      // Moves one byte only, not past the bytes already checked: the one that broke the sequence
      // may itself begin a valid character.
      ++pos;
      return std::nullopt;
    }
    value = (value << 6) | (byte(pos + i) & 0x3F);
  }
  // Indexed by sequence length: the least value that needs that many bytes. C0 80 decodes to 0,
  // below 0x80, and is refused as overlong; surrogates and values past U+10FFFF are refused with
  // it.
  static constexpr char32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (value < smallest[length] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
    ++pos;
    return std::nullopt;
  }
  pos += length;
  return value;
}

bool is_control_or_bidi(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x061C || c == 0x200E || c == 0x200F ||
         (c >= 0x2028 && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

// U+200E and U+200F are left out here because is_control_or_bidi covers them.
bool is_non_ascii_space(char32_t c) {
  return c == 0x00A0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200D) || c == 0x202F || c == 0x205F ||
         c == 0x2060 || c == 0x3000 || c == 0xFEFF;
}

std::string escape_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  char buffer[16];
  for (size_t pos = 0; pos < text.size();) {
    const size_t start = pos;
    const std::optional<char32_t> c = next_code_point(text, pos);
    if (!c) {
      std::snprintf(buffer, sizeof buffer, "\\x%02X", static_cast<unsigned char>(text[start]));
      out += buffer;
    } else if (*c == '\n') {
      out += "\\n";
    } else if (*c == '\r') {
      out += "\\r";
    } else if (*c == '\t') {
      out += "\\t";
    } else if (is_control_or_bidi(*c)) {
      std::snprintf(buffer, sizeof buffer, *c < 0x80 ? "\\x%02X" : "\\u{%04X}", static_cast<unsigned>(*c));
      out += buffer;
    } else {
      out.append(text.substr(start, pos - start));
    }
  }
  return out;
}

namespace {

// Length of the white-space character at `pos`, or 0.
size_t space_at(std::string_view text, size_t pos) {
  // Reads past the end give 0, which matches no pattern below, so a sequence cut off by the end of
  // the text is not taken for a space.
  const auto byte = [&](size_t i) { return pos + i < text.size() ? static_cast<unsigned char>(text[pos + i]) : 0u; };
  const unsigned c = byte(0);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F)) return 1;
  if (c == 0xC2 && (byte(1) == 0x85 || byte(1) == 0xA0)) return 2;
  if (c == 0xE1 && byte(1) == 0x9A && byte(2) == 0x80) return 3;  // U+1680
  if (c == 0xE2 && byte(1) == 0x80) {
    const unsigned d = byte(2);
    // The range stops at 0x8A, so the zero-width characters from U+200B on are not trimmed,
    // although is_non_ascii_space counts them.
    if ((d >= 0x80 && d <= 0x8A) || d == 0xA8 || d == 0xA9 || d == 0xAF) return 3;  // U+2000–200A, 2028, 2029, 202F
  }
  if (c == 0xE2 && byte(1) == 0x81 && byte(2) == 0x9F) return 3;  // U+205F
  if (c == 0xE3 && byte(1) == 0x80 && byte(2) == 0x80) return 3;  // U+3000
  return 0;
}

bool continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

}  // namespace

std::string trim_white_space(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size()) {
    const size_t length = space_at(text, begin);
    if (length == 0) break;
    begin += length;
  }
  size_t end = text.size();
  while (end > begin) {
    size_t start = end - 1;
    while (start > begin && continuation(static_cast<unsigned char>(text[start]))) --start;
    // The space must fill the whole stretch up to `end`; otherwise stray continuation bytes behind
    // a space would be cut off with it. For "a" and U+3000, `end` is 4, `start` goes back to 1 and
    // the length 3 matches, leaving "a".
    if (space_at(text, start) != end - start) break;
    end = start;
  }
  return std::string(text.substr(begin, end - begin));
}

// Counts a byte together with the continuation bytes after it as one, without validating, so a cut
// never falls inside a character.
std::string first_code_points(std::string_view text, size_t count) {
  size_t pos = 0;
  for (size_t taken = 0; pos < text.size() && taken < count; ++taken) {
    ++pos;
    while (pos < text.size() && continuation(static_cast<unsigned char>(text[pos]))) ++pos;
  }
  return std::string(text.substr(0, pos));
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string hex_lower(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const char c : bytes) {
    // Through unsigned char, because a negative char would index outside the digit table.
    const auto b = static_cast<unsigned char>(c);
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// `kept` is a set of single bytes. A multi-byte character is encoded byte by byte, and "%" itself
// becomes %25 unless `kept` lists it.
std::string percent_encode(std::string_view text, std::string_view kept) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (kept.find(c) != std::string_view::npos) {
      out += c;
    } else {
      const auto b = static_cast<unsigned char>(c);
      out += '%';
      out += digits[b >> 4];
      out += digits[b & 15];
    }
  }
  return out;
}

bool is_decimal_digits(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

}  // namespace quillfen
