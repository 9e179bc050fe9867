#pragma once
// Records travel as ordered JSON so that member order survives every layer.
#include <nlohmann/json.hpp>
#include <deque>
#include <stdexcept>
#include <string>
#include <string_view>

namespace quillfen {

using Json = nlohmann::ordered_json;

// Deeper nesting than any real document has is refused: writing or copying
// such a value recurses once per level.
constexpr size_t MAX_JSON_DEPTH = 256;

// Why a text could not be read as JSON (syntax, a number out of range,
// nesting deeper than MAX_JSON_DEPTH); what() describes it.
struct JsonReadError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The one reader of outside JSON (request bodies, stored files): strict,
// nesting bounded, and linear in the number of members (a duplicate key keeps
// its first position and takes the last value). Throws JsonReadError.
Json read_json(std::string_view text);

// Text that arrives in pieces (a request body), held in blocks that
// read_json releases as it passes them: a large body and the value read
// from it never need memory side by side.
class TextBlocks {
 public:
  void append(const char* data, size_t length);

 private:
  friend Json read_json(TextBlocks&& text);
  std::deque<std::string> blocks_;  // none empty
};
// The same reading; `text` is empty afterwards, whatever the outcome.
Json read_json(TextBlocks&& text);

// The "counts as empty" rule shared by several endpoints: null, false, 0,
// an empty text, an empty array and an empty object.
bool is_falsy(const Json& value);

// Two-space indented UTF-8 text, members in their own order, no trailing
// newline. Invalid UTF-8 in a text becomes U+FFFD instead of throwing.
std::string dump_pretty(const Json& value);

// One-line form for HTTP replies; non-ASCII stays UTF-8.
std::string dump_compact(const Json& value);

}  // namespace quillfen
