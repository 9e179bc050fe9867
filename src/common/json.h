#pragma once
// Records travel as ordered JSON so that member order survives every layer.
#include <nlohmann/json.hpp>
#include <string>

namespace quillfen {

using Json = nlohmann::ordered_json;

// The "counts as empty" rule shared by several endpoints: null, false, 0,
// an empty text, an empty array and an empty object.
bool is_falsy(const Json& value);

// Two-space indented UTF-8 text, members in their own order, no trailing
// newline. Invalid UTF-8 in a text becomes U+FFFD instead of throwing.
std::string dump_pretty(const Json& value);

// One-line form for HTTP replies; non-ASCII stays UTF-8.
std::string dump_compact(const Json& value);

}  // namespace quillfen
