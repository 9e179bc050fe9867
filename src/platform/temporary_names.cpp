/*
 * Recognises temporary names made of dot, target, dot and six alphanumerics: for "a.txt",
 * ".a.txt.Xy12Z9" passes, while ".a.txt.Xy12" fails on length.
 */
#include <cctype>

#include "platform/durable_file.h"

namespace quillfen::platform {

bool is_random_temporary_of(std::string_view name, std::string_view target_name) {
  const std::string prefix = "." + std::string(target_name) + ".";
  if (name.size() != prefix.size() + 6 || name.compare(0, prefix.size(), prefix) != 0) return false;
  for (size_t i = prefix.size(); i < name.size(); ++i) {
    if (!std::isalnum(static_cast<unsigned char>(name[i]))) return false;
  }
  return true;
}

}  // namespace quillfen::platform
