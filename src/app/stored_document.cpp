/*
 * Decides whether a JSON document may be stored by adding up the bytes its indented form would
 * take, without building that text. The limit is derived from the size of the body and handed to a
 * recursive walk, which gives up as soon as its running total passes it. The total leans to the
 * high side in places.
 */
#include "app/stored_document.h"

#include <algorithm>

#include "app/server_limits.h"

namespace quillfen {
namespace {

size_t quoted_size(const std::string& text) {
  size_t size = 2;
  for (const unsigned char c : text) size += c == '"' || c == '\\' ? 2 : c < 0x20 ? 6 : 1;
  return size;
}

size_t number_size(const Json& value) {
  if (value.is_number_float()) return 17;  // an upper bound is enough here
  std::string digits = value.dump();
  return digits.size();
}

// Total is shared by the whole recursion, so passing the cap ends every level and also bounds the
// depth: arrays nested in each other cost 4 * depth + 7 each and pass 1 MiB after about 720
// levels. The last member is charged a comma it does not have, so [1] counts 8 for 7 bytes.
void count(const Json& value, size_t depth, size_t cap, size_t& total) {
  if (total > cap) return;
  const size_t indent = 2 * (depth + 1);
  if (value.is_object() || value.is_array()) {
    if (value.empty()) {
      total += 2;
      return;
    }
    total += 2 + 2 * depth + 1;  // brackets, the closing line's indentation, its line break
    if (value.is_object()) {
      for (const auto& [key, member] : value.items()) {
        total += indent + quoted_size(key) + 2 + 2;  // ": " and ",\n"
        count(member, depth + 1, cap, total);
        if (total > cap) return;
      }
    } else {
      for (const Json& item : value) {
        total += indent + 2;
        count(item, depth + 1, cap, total);
        if (total > cap) return;
      }
    }
    return;
  }
  if (value.is_string()) {
    total += quoted_size(value.get_ref<const std::string&>());
  } else if (value.is_number()) {
    total += number_size(value);
  } else {
    total += 5;  // true, false, null
  }
}

}  // namespace

size_t indented_size(const Json& value, size_t cap) {
  size_t total = 0;
  count(value, 0, cap, total);
  return total;
}

std::optional<std::string> oversized_document(const Json& document, size_t body_bytes) {
  // The floor spares small bodies and the cap wins over both: 1,000 bytes may grow to 1 MiB, 1 MiB
  // to 32 MiB, and 20 MiB to 512 MiB rather than 640.
  const size_t allowed = std::min(limits::STORED_DOCUMENT_CAP,
                                  std::max(limits::STORED_GROWTH_FLOOR, body_bytes * limits::STORED_GROWTH_FACTOR));
  if (indented_size(document, allowed) <= allowed) return std::nullopt;
  return "저장할 문서가 너무 큽니다 (저장하면 " + std::to_string(allowed / limits::MiB) +
         " MiB를 넘습니다). 중첩이 지나치게 깊거나 큰 문서는 저장하지 않습니다.";
}

}  // namespace quillfen
