#pragma once
// UTF-8 text helpers: character checks for text that comes from outside
// (addresses handed to the browser, values written into log lines), trimming
// for the prompt and the reading of replies.
#include <optional>
#include <string>
#include <string_view>

namespace quillfen {

// Decodes the UTF-8 sequence at `pos` and moves past it; an invalid or
// overlong sequence gives nothing and moves one byte on.
std::optional<char32_t> next_code_point(std::string_view text, size_t& pos);

// Appends the UTF-8 form of a code point (at most U+10FFFF).
void append_utf8(std::string& out, char32_t cp);

// C0, DEL and C1 controls, the line and paragraph separators and the
// bidirectional controls: characters that change how a line reads.
bool is_control_or_bidi(char32_t c);

// White space outside ASCII, the zero-width characters and the byte-order mark included.
bool is_non_ascii_space(char32_t c);

// `text` with every character of is_control_or_bidi and every invalid byte
// written as an escape (\n, \r, \t, \xNN, \u{NNNN}), so that it stays one
// readable line.
std::string escape_controls(std::string_view text);

// Trims leading and trailing white space, Unicode's included (U+3000, the
// ideographic space, is common in Korean input; so are no-break spaces).
std::string trim_white_space(std::string_view text);

// The first `count` code points of a UTF-8 text (all of it when shorter).
std::string first_code_points(std::string_view text, size_t count);

// The text with A-Z lowered; other bytes, UTF-8 included, stay as they are.
std::string ascii_lower(std::string_view text);

// Two lowercase hexadecimal digits per byte.
std::string hex_lower(std::string_view bytes);

// Every byte outside `kept` as "%XX" (uppercase digits), so that the text can
// stand in a path segment or a header parameter.
std::string percent_encode(std::string_view text, std::string_view kept);

// A non-empty run of ASCII decimal digits and nothing else (no sign, no space).
bool is_decimal_digits(std::string_view text);

}  // namespace quillfen
