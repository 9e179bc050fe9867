/*
 * Works on raw UTF-8 bytes without decoding them, yet cuts between whole characters. space_at
 * recognises white space by its byte pattern and gives its length, which trimming uses from both
 * ends. continuation lets the backward scan and the code point count find where a character
 * starts.
 */
#include "prompts/text.h"

namespace quillfen {
namespace {

// Length of the white-space character at `pos`, or 0.
size_t space_at(std::string_view text, size_t pos) {
  // Reading past the end yields 0, which matches no pattern, so a sequence cut off by the end is
  // not taken for a space.
  const auto byte = [&](size_t i) { return pos + i < text.size() ? static_cast<unsigned char>(text[pos + i]) : 0u; };
  const unsigned c = byte(0);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F)) return 1;
  if (c == 0xC2 && (byte(1) == 0x85 || byte(1) == 0xA0)) return 2;
  if (c == 0xE1 && byte(1) == 0x9A && byte(2) == 0x80) return 3;  // U+1680
  if (c == 0xE2 && byte(1) == 0x80) {
    const unsigned d = byte(2);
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
    // The space must reach exactly to end: for a final E3 80 80, start has moved back to E3 and 3
    // == 3, so all three bytes go.
    if (space_at(text, start) != end - start) break;
    end = start;
  }
  return std::string(text.substr(begin, end - begin));
}

std::string first_code_points(std::string_view text, size_t count) {
  size_t pos = 0;
  for (size_t taken = 0; pos < text.size() && taken < count; ++taken) {
    // With count 1, a text of two three-byte Hangul syllables stops at pos 3.
    ++pos;
    while (pos < text.size() && continuation(static_cast<unsigned char>(text[pos]))) ++pos;
  }
  return std::string(text.substr(0, pos));
}

}  // namespace quillfen
