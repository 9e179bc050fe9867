#pragma once
// A multipart/form-data body read as it arrives: each part's headers, then
// its bytes in pieces, never the whole body at once.
#include <optional>
#include <string>
#include <string_view>

#include "app/http_message.h"

namespace quillfen {

// The boundary named by a "multipart/form-data; boundary=…" content type.
std::optional<std::string> multipart_boundary(std::string_view content_type);

class MultipartParser {
 public:
  explicit MultipartParser(std::string_view boundary);

  // Takes the next bytes of the body. False for a broken form (or when a
  // receiver stopped the reading); the parser is of no use afterwards.
  bool feed(std::string_view bytes, const FormPartReceiver& on_part, const ContentReceiver& on_data);
  // Whether the closing delimiter has been read.
  bool finished() const { return state_ == State::done; }

 private:
  enum class State { preamble, after_delimiter, part_headers, content, done, failed };
  bool fail() {
    state_ = State::failed;
    return false;
  }

  std::string delimiter_;  // CRLF "--" boundary
  std::string buffer_;
  State state_ = State::preamble;
};

}  // namespace quillfen
