/*
 * Reads JSON text into a Json value through the parser's event interface, and writes values back
 * as text. BoundedBuilder receives the events, attaches each value to the innermost open container
 * and stops the parse when nesting passes MAX_JSON_DEPTH. The text comes as one string or as
 * TextBlocks, whose blocks are freed while they are read, so a large document is not held in full
 * as text beside its finished value. Either way, unreadable input surfaces as JsonReadError.
 */
#include "common/json.h"

#include <algorithm>
#include <iterator>
#include <unordered_map>
#include <vector>

namespace quillfen {
namespace {

// Builds the value from parser events. Inserting into an ordered object
// searches its members, which makes large objects quadratic; members are
// appended instead, with a hash index once an object grows past a few.
class BoundedBuilder {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  bool null() { return put(Json()); }
  bool boolean(bool value) { return put(Json(value)); }
  bool number_integer(number_integer_t value) { return put(Json(value)); }
  bool number_unsigned(number_unsigned_t value) { return put(Json(value)); }
  bool number_float(number_float_t value, const string_t&) { return put(Json(value)); }
  bool string(string_t& value) { return put(Json(std::move(value))); }
  bool binary(binary_t& value) { return put(Json::binary(std::move(value))); }

  bool start_object(std::size_t) { return open(Json::object()); }
  bool start_array(std::size_t) { return open(Json::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  // One pending key serves all depths: place() uses it up for the parent's member before a nested
  // object reports its first key.
  bool key(string_t& name) {
    pending_key_ = std::move(name);
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) {
    error_ = error.what();
    return false;
  }

  // Moves the document out, so call it once, after a successful parse.
  Json take() { return std::move(root_); }
  const std::string& error() const { return error_; }

 private:
  using Members = std::vector<Json::object_t::value_type>;
  static constexpr size_t index_from = 16;

  struct Open {
    Json* value;
    std::unordered_map<std::string, size_t> index;  // object members once past index_from
  };

  bool open(Json container) {
    // Counts the containers already open: at the limit one more is refused, while plain values
    // inside the deepest one still pass. Returning false stops the parser.
    if (open_.size() >= MAX_JSON_DEPTH) {
      error_ = "JSON의 중첩이 너무 깊습니다 (최대 " + std::to_string(MAX_JSON_DEPTH) + "단계)";
      return false;
    }
    Json* placed = place(std::move(container));
    open_.push_back({placed, {}});
    return true;
  }

  // A finished object is trimmed to its members: the doubling growth of a
  // vector otherwise leaves a large document a third larger than it is.
  bool close() {
    // Trimming may move the members, but no pointer left on open_ leads into them, since every
    // child container was closed before this one.
    Json& closed = *open_.back().value;
    if (closed.is_object()) closed.get_ref<Json::object_t&>().shrink_to_fit();
    open_.pop_back();
    return true;
  }

  bool put(Json value) {
    place(std::move(value));
    return true;
  }

  // Puts a value where the document stands now; the containers on the open
  // stack are each the last member of their parent, so their addresses hold.
  Json* place(Json value) {
    if (open_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    Open& parent = open_.back();
    if (parent.value->is_array()) {
      auto& items = parent.value->get_ref<Json::array_t&>();
      items.push_back(std::move(value));
      return &items.back();
    }
    // Working on the underlying vector bypasses the ordered object's own searching insert, so
    // unique keys rest on find() alone.
    auto& members = static_cast<Members&>(parent.value->get_ref<Json::object_t&>());
    // A repeated key overwrites the value and keeps its first position: {"a":1,"b":2,"a":3} gives
    // a = 3, then b = 2.
    if (auto found = find(parent, members); found != members.size()) {
      members[found].second = std::move(value);
      return &members[found].second;
    }
    // Must precede the next line, which moves pending_key_ away; members.size() is still the
    // position the new member will take.
    if (!parent.index.empty()) parent.index.emplace(pending_key_, members.size());
    members.emplace_back(std::move(pending_key_), std::move(value));
    // Reached once per object, as members are never removed: find() scans the list until the 16th
    // member builds the index, and hashes from then on.
    if (members.size() == index_from) {
      for (size_t i = 0; i < members.size(); ++i) parent.index.emplace(members[i].first, i);
    }
    return &members.back().second;
  }

  size_t find(const Open& parent, const Members& members) const {
    if (!parent.index.empty()) {
      const auto it = parent.index.find(pending_key_);
      return it == parent.index.end() ? members.size() : it->second;
    }
    for (size_t i = 0; i < members.size(); ++i) {
      if (members[i].first == pending_key_) return i;
    }
    return members.size();
  }

  Json root_;
  std::vector<Open> open_;
  std::string pending_key_;
  std::string error_;
};

// Reads the blocks front to back once, dropping each as it is left behind.
// Equal to the default (end) reader once every block is read.
class BlockReader {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  BlockReader() = default;
  explicit BlockReader(std::deque<std::string>* blocks) : blocks_(blocks) {}
  reference operator*() const { return blocks_->front()[offset_]; }
  // Leaving a block frees it, so references into it and earlier copies of the reader are no longer
  // valid. Blocks must not be empty, which append() ensures by creating one only when it has bytes
  // for it.
  BlockReader& operator++() {
    if (++offset_ == blocks_->front().size()) {
      blocks_->pop_front();
      offset_ = 0;
    }
    return *this;
  }
  bool operator==(const BlockReader& other) const { return done() == other.done(); }
  bool operator!=(const BlockReader& other) const { return !(*this == other); }

 private:
  bool done() const { return !blocks_ || blocks_->empty(); }
  std::deque<std::string>* blocks_ = nullptr;
  size_t offset_ = 0;
};

// Takes one text or an iterator pair. The final `true` is strict mode: anything but whitespace
// after the document is an error.
template <typename... Input>
Json read_with_builder(Input&&... input) {
  BoundedBuilder builder;
  if (!Json::sax_parse(std::forward<Input>(input)..., &builder, Json::input_format_t::json, true) ||
      !builder.error().empty()) {
    throw JsonReadError(builder.error().empty() ? "JSON을 읽을 수 없습니다" : builder.error());
  }
  return builder.take();
}

}  // namespace

Json read_json(std::string_view text) { return read_with_builder(text); }

void TextBlocks::append(const char* data, size_t length) {
  constexpr size_t BLOCK_SIZE = 1 << 20;
  while (length > 0) {
    if (blocks_.empty() || blocks_.back().size() == BLOCK_SIZE) {
      blocks_.emplace_back();
      blocks_.back().reserve(BLOCK_SIZE);
    }
    // Fills the last block before starting another: 1,572,864 bytes appended to an empty object
    // become blocks of 1,048,576 and 524,288. Staying within the reserved size means a block's
    // text is not reallocated.
    const size_t taken = std::min(length, BLOCK_SIZE - blocks_.back().size());
    blocks_.back().append(data, taken);
    data += taken;
    length -= taken;
  }
}

Json read_json(TextBlocks&& text) {
  // Moved to a local, so the remaining text is also freed if parsing throws. A moved-from deque
  // has unspecified content, hence the clear().
  std::deque<std::string> blocks = std::move(text.blocks_);
  text.blocks_.clear();
  return read_with_builder(BlockReader(&blocks), BlockReader());
}

// Judges by zero or emptiness alone: the string "0" and the array [0] are not falsy. -0.0 equals
// zero and is falsy, NaN is not.
bool is_falsy(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return true;
    case Json::value_t::boolean: return !value.get<bool>();
    case Json::value_t::number_integer: return value.get<std::int64_t>() == 0;
    case Json::value_t::number_unsigned: return value.get<std::uint64_t>() == 0;
    case Json::value_t::number_float: return value.get<double>() == 0.0;
    case Json::value_t::string: return value.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object: return value.empty();
    default: return false;
  }
}

// The replace handler turns invalid UTF-8 into U+FFFD, where dump() would otherwise throw; `false`
// leaves non-ASCII text unescaped.
std::string dump_pretty(const Json& value) {
  return value.dump(2, ' ', false, Json::error_handler_t::replace);
}

std::string dump_compact(const Json& value) {
  // An indent of -1 puts everything on one line.
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace quillfen
