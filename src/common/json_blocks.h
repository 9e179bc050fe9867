#pragma once
// Shared by the two JSON readers in this folder; not for use elsewhere.
#include <functional>
#include <string>

#include "common/json.h"

namespace quillfen::json_blocks {

// What a reader says of nesting past MAX_JSON_DEPTH.
std::string too_deep_message();

// The library's own strict reading of the text that `next` hands out block by
// block (an empty block ends it), nesting bounded as read_json bounds it.
// Throws JsonReadError with the library's description of the first fault.
Json read_library(const std::function<std::string()>& next);

}  // namespace quillfen::json_blocks
