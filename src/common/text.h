#pragma once
// Character checks for text that comes from outside: addresses handed to the
// browser, values written into log lines.
#include <optional>
#include <string>
#include <string_view>

namespace quillfen {

// Decodes the UTF-8 sequence at `pos` and moves past it; an invalid or
// overlong sequence gives nothing and moves one byte on.
std::optional<char32_t> next_code_point(std::string_view text, size_t& pos);

// C0, DEL and C1 controls, the line and paragraph separators and the
// bidirectional controls: characters that change how a line reads.
bool is_control_or_bidi(char32_t c);

// White space outside ASCII, the zero-width characters and the byte-order mark included.
bool is_non_ascii_space(char32_t c);

// `text` with every character of is_control_or_bidi and every invalid byte
// written as an escape (\n, \r, \t, \xNN, \u{NNNN}), so that it stays one
// readable line.
std::string escape_controls(std::string_view text);

}  // namespace quillfen
