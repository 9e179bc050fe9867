/*
 * Returns null for each call, whatever text is passed in.
 */
#include "platform/next_definition.h"

namespace quillfen::platform {

void* next_definition(const char*) { return nullptr; }

}  // namespace quillfen::platform
