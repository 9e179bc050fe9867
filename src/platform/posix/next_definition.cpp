#include "platform/next_definition.h"

#include <dlfcn.h>

namespace quillfen::platform {

void* next_definition(const char* name) { return ::dlsym(RTLD_NEXT, name); }

}  // namespace quillfen::platform
