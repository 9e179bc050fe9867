#pragma once
// How large a document received over HTTP becomes once stored: the settings
// and the autosave are written indented, and a small body nested deeply
// would otherwise become a file hundreds of times its size.
#include <cstddef>
#include <optional>
#include <string>

#include "common/json.h"

namespace quillfen {

// Bytes of the stored (two-space indented) form of `value`, counted without
// writing it; counting stops once it passes `cap` (the result is then above it).
size_t indented_size(const Json& value, size_t cap);

// Why `document`, received in a body of `body_bytes`, must not be stored
// (its stored form would be far larger than the body, or than any real
// document), or nothing when it may.
std::optional<std::string> oversized_document(const Json& document, size_t body_bytes);

}  // namespace quillfen
