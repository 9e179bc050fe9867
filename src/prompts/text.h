#pragma once
// Small UTF-8 text helpers shared by the prompt and the reading of replies.
#include <string>
#include <string_view>

namespace quillfen {

// Trims leading and trailing white space, Unicode's included (U+3000, the
// ideographic space, is common in Korean input; so are no-break spaces).
std::string trim_white_space(std::string_view text);

// The first `count` code points of a UTF-8 text (all of it when shorter).
std::string first_code_points(std::string_view text, size_t count);

}  // namespace quillfen
