/*
 * Gives requests and replies their lookups and decodes percent-encoded text. Repeated headers and
 * parameters stay in multimaps and are read by index, while set_header() leaves a reply header
 * with one value. parse_query() splits the text before decode_url() sees the pieces, so an encoded
 * '&' or '=' stays part of its name or value.
 */
#include "app/http_message.h"

#include <algorithm>

#include "common/text.h"

namespace quillfen {

bool CaseInsensitiveLess::operator()(const std::string& a, const std::string& b) const {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](unsigned char x, unsigned char y) {
    // Folds ASCII letters only, so the order does not depend on the locale.
    const auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; };
    return lower(x) < lower(y);
  });
}

namespace {

// Equal keys keep their order of insertion, so id 0 is the first received. An absent key and an id
// past the last both give an empty string.
template <typename Map>
std::string nth_value(const Map& map, const std::string& key, size_t id) {
  auto [it, end] = map.equal_range(key);
  for (size_t i = 0; it != end; ++it, ++i) {
    if (i == id) return it->second;
  }
  return {};
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool Request::has_header(const std::string& key) const { return headers.count(key) > 0; }
std::string Request::get_header_value(const std::string& key, size_t id) const { return nth_value(headers, key, id); }
size_t Request::get_header_value_count(const std::string& key) const { return headers.count(key); }
bool Request::has_param(const std::string& key) const { return params.count(key) > 0; }
std::string Request::get_param_value(const std::string& key, size_t id) const { return nth_value(params, key, id); }

bool Request::is_multipart_form_data() const {
  // Tests the start only, because the boundary parameter follows the type.
  return ascii_lower(get_header_value("Content-Type")).rfind("multipart/form-data", 0) == 0;
}

bool Response::has_header(const std::string& key) const { return headers.count(key) > 0; }
std::string Response::get_header_value(const std::string& key) const { return nth_value(headers, key, 0); }

void Response::set_header(const std::string& key, const std::string& value) {
  // A line break in a value would start a header of the caller's choosing.
  if (value.find_first_of("\r\n") != std::string::npos || key.find_first_of("\r\n:") != std::string::npos) return;
  // Names compare without case here, so an earlier "content-type" goes too.
  headers.erase(key);
  headers.emplace(key, value);
}

void Response::set_content(std::string content, const std::string& content_type) {
  body = std::move(content);
  set_header("Content-Type", content_type);
}

std::string decode_url(std::string_view text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // A '%' without two hex digits after it is copied as it stands: "%41" gives "A", while "100%"
    // and "%zz" stay unchanged.
    if (c == '%' && i + 2 < text.size()) {
      const int high = hex_value(text[i + 1]);
      const int low = hex_value(text[i + 2]);
      if (high >= 0 && low >= 0) {
        out += static_cast<char>(high * 16 + low);
        i += 2;
        continue;
      }
    }
    out += plus_is_space && c == '+' ? ' ' : c;
  }
  return out;
}

void parse_query(std::string_view text, Params& params) {
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = std::min(text.find('&', start), text.size());
    const std::string_view item = text.substr(start, end - start);
    // "a=1&&b" gives a = "1" and b = "": the empty item is skipped, and a name without '=' gets an
    // empty value.
    if (!item.empty()) {
      const size_t equals = item.find('=');
      const std::string_view key = item.substr(0, equals);
      const std::string_view value = equals == std::string_view::npos ? std::string_view() : item.substr(equals + 1);
      params.emplace(decode_url(key, true), decode_url(value, true));
    }
    start = end + 1;
  }
}

}  // namespace quillfen
