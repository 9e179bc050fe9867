#pragma once
// Shared by the two JSON readers in this folder; not for use elsewhere.
#include <cstddef>
#include <functional>
#include <string>

#include "common/json.h"

namespace quillfen::json_blocks {

// An object with this many members is searched for a duplicate key through a
// hash index rather than member by member.
constexpr size_t INDEX_FROM = 16;

// What a reader says of nesting past MAX_JSON_DEPTH.
std::string too_deep_message();

// The library's own strict reading of the text that `next` hands out block by
// block (an empty block ends it), nesting bounded as read_json bounds it.
// Throws JsonReadError with the library's description of the first fault.
Json read_library(const std::function<std::string()>& next);

}  // namespace quillfen::json_blocks
