#pragma once
// Records travel as ordered JSON so that member order survives every layer.
#include <nlohmann/json.hpp>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>

namespace quillfen {

using Json = nlohmann::ordered_json;

// Deeper nesting than any real document has is refused: writing or copying
// such a value recurses once per level.
constexpr size_t MAX_JSON_DEPTH = 256;

// Why a text could not be read as JSON (syntax, a number out of range,
// nesting deeper than MAX_JSON_DEPTH); what() describes it.
struct JsonReadError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The one reader of outside JSON (request bodies, stored files): strict,
// nesting bounded, and linear in the number of members (a duplicate key keeps
// its first position and takes the last value). Throws JsonReadError.
Json read_json(std::string_view text);

// Text that arrives in pieces (a request body), held in blocks that
// read_json releases as it passes them: a large body and the value read
// from it never need memory side by side.
class TextBlocks {
 public:
  void append(const char* data, size_t length);

 private:
  friend Json read_json(TextBlocks&& text, const std::function<bool(size_t, const std::string&)>& keep);
  std::deque<std::string> blocks_;  // none empty
};
// The same reading; `text` is empty afterwards, whatever the outcome.
Json read_json(TextBlocks&& text);

// Asked for every member key met while reading, with the number of containers
// open around it (1 for the members of a top-level object, 2 for those of the
// objects in a top-level array): false leaves that member out, value and all,
// so a reader that needs only part of a large body never holds the rest.
using MemberFilter = std::function<bool(size_t depth, const std::string& key)>;
Json read_json(TextBlocks&& text, const MemberFilter& keep);

// Text handed from one thread (a request body as it arrives) to another that
// reads it as JSON at the same time: no more than a bound waits between them,
// so a large body is never held whole, and reading overlaps receiving.
class TextStream {
 public:
  // Handed to the reader in blocks of `block_size` (the last one shorter):
  // pieces of a body arrive a few KB at a time, and blocks this large keep
  // the two threads from waking each other for every piece.
  explicit TextStream(size_t max_waiting = size_t(8) << 20, size_t block_size = size_t(256) << 10)
      : max_waiting_(max_waiting), block_size_(block_size == 0 ? 1 : block_size) {}
  ~TextStream() { stop(); }
  // Writer's side: waits while the bound is full; false once the reader has
  // stopped (it has failed or finished), when the rest is of no use.
  bool append(const char* data, size_t length);
  // Writer's side: no more text comes.
  void close();

 private:
  friend Json read_json(TextStream& text, const MemberFilter& keep);
  // Reader's side: the next block, or empty at the end of the text.
  std::string next();
  void stop();
  bool hand_over();

  std::string staged_;  // the writer's, until a block is full
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::string> blocks_;  // none empty
  size_t waiting_ = 0;
  size_t max_waiting_;
  size_t block_size_;
  bool closed_ = false;
  bool stopped_ = false;
  bool reader_waits_ = false;
};
// Reads the stream to its end (on the reader's thread); the stream is
// stopped afterwards, whatever the outcome. Throws JsonReadError.
Json read_json(TextStream& text, const MemberFilter& keep = nullptr);

// The "counts as empty" rule shared by several endpoints: null, false, 0,
// an empty text, an empty array and an empty object.
bool is_falsy(const Json& value);

// Two-space indented UTF-8 text, members in their own order, no trailing
// newline. Invalid UTF-8 in a text becomes U+FFFD instead of throwing.
std::string dump_pretty(const Json& value);

// One-line form for HTTP replies; non-ASCII stays UTF-8.
std::string dump_compact(const Json& value);

}  // namespace quillfen
