/*
 * Turns JSON text into values through the library's SAX parser, which sends its events to
 * BoundedBuilder. Text in one piece goes straight to the parser; text in blocks comes through
 * BlockReader, which pulls the next block when the last one is used up. An empty block means the
 * end, so TextBlocks and TextStream never store one. TextStream connects a writing and a reading
 * thread through a bounded queue guarded by one mutex.
 */
#include "common/json.h"

#include "common/json_blocks.h"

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

  explicit BoundedBuilder(const MemberFilter* keep = nullptr) : keep_(keep) {}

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

  // Asked before the value is seen, so a refusal is only noted in skip_next_ for put or open to
  // use up. Inside a value being left out the filter is not asked at all.
  bool key(string_t& name) {
    if (skipped_depth_ > 0) return true;
    if (keep_ && !(*keep_)(open_.size(), name)) {
      skip_next_ = true;
      return true;
    }
    pending_key_ = std::move(name);
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) {
    error_ = error.what();
    return false;
  }

  Json take() { return std::move(root_); }
  const std::string& error() const { return error_; }

 private:
  using Members = std::vector<Json::object_t::value_type>;

  struct Open {
    Json* value;
    std::unordered_map<std::string, size_t> index;  // object members once past json_blocks::INDEX_FROM
  };

  bool open(Json container) {
    // Skipped containers count as well: with 256 open, whether kept or skipped, the next one is
    // refused. Returning false makes the parser stop, and error_ carries the reason.
    if (open_.size() + skipped_depth_ >= MAX_JSON_DEPTH) {
      error_ = json_blocks::too_deep_message();
      return false;
    }
    // A container left out is still read through, its nesting still bounded.
    if (skip_next_ || skipped_depth_ > 0) {
      skip_next_ = false;
      ++skipped_depth_;
      return true;
    }
    Json* placed = place(std::move(container));
    open_.push_back({placed, {}});
    return true;
  }

  // A finished object is trimmed to its members: the doubling growth of a
  // vector otherwise leaves a large document a third larger than it is.
  bool close() {
    if (skipped_depth_ > 0) {
      --skipped_depth_;
      return true;
    }
    Json& closed = *open_.back().value;
    // Shrinking may move the members, but every container inside is already closed, so no entry in
    // open_ points at them.
    if (closed.is_object()) closed.get_ref<Json::object_t&>().shrink_to_fit();
    open_.pop_back();
    return true;
  }

  bool put(Json value) {
    if (skipped_depth_ > 0) return true;
    if (skip_next_) {
      skip_next_ = false;
      return true;
    }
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
    // Seen as the plain vector underneath, the object can be appended to without the search that
    // its own insertion makes.
    auto& members = static_cast<Members&>(parent.value->get_ref<Json::object_t&>());
    if (auto found = find(parent, members); found != members.size()) {
      // A duplicate key replaces the value in place: {"a":1,"b":2,"a":3} becomes {"a":3,"b":2}.
      members[found].second = std::move(value);
      return &members[found].second;
    }
    // Must come before the append: the key is copied here and moved away on the next line, and the
    // size is still the new member's position.
    if (!parent.index.empty()) parent.index.emplace(pending_key_, members.size());
    members.emplace_back(std::move(pending_key_), std::move(value));
    // Size grows by one per append, so the index is built once, on reaching this count; from then
    // on the line above keeps it complete.
    if (members.size() == json_blocks::INDEX_FROM) {
      for (size_t i = 0; i < members.size(); ++i) parent.index.emplace(members[i].first, i);
    }
    return &members.back().second;
  }

  // Returns members.size() when the key is absent. An empty index means the object is still small
  // enough to scan.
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

  const MemberFilter* keep_;
  bool skip_next_ = false;     // the value after a key left out
  size_t skipped_depth_ = 0;  // containers open inside a value left out
  Json root_;
  std::vector<Open> open_;
  std::string pending_key_;
  std::string error_;
};

// Reads text block by block from `next` (an empty block ends it), each block
// dropped as it is left behind; equal to the default (end) reader at the end.
// A position, not a pointer, into the block: the parser copies its readers.
class BlockReader {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  BlockReader() = default;
  // Fetches the first block at once, so construction may already wait for the source.
  explicit BlockReader(std::function<std::string()> next) : next_(std::move(next)) { block_ = next_(); }
  reference operator*() const { return block_[at_]; }
  BlockReader& operator++() {
    // The next block is loaded as soon as the last character is passed, so at_ equals the block's
    // size only at the end of the text.
    if (++at_ == block_.size()) {
      block_ = next_();
      at_ = 0;
    }
    return *this;
  }
  // Tells only whether both are at the end or both are not; two unfinished readers at different
  // places compare equal. That is enough for a comparison with the end reader.
  bool operator==(const BlockReader& other) const { return done() == other.done(); }
  bool operator!=(const BlockReader& other) const { return !(*this == other); }

 private:
  bool done() const { return at_ == block_.size(); }
  std::function<std::string()> next_;
  std::string block_;
  size_t at_ = 0;
};

template <typename... Input>
Json read_with_builder(const MemberFilter* keep, Input&&... input) {
  BoundedBuilder builder(keep);
  // The final true makes anything but whitespace after the value an error. The fixed message
  // serves when the parse fails without a description.
  if (!Json::sax_parse(std::forward<Input>(input)..., &builder, Json::input_format_t::json, true) ||
      !builder.error().empty()) {
    throw JsonReadError(builder.error().empty() ? "JSON을 읽을 수 없습니다" : builder.error());
  }
  return builder.take();
}

}  // namespace

Json read_json(std::string_view text) { return read_with_builder(nullptr, text); }

// Blocks are filled to 1 MiB before a new one starts, so 2.5 MiB is held as 1, 1 and 0.5.
// Reserving the full size avoids copies while a block grows.
void TextBlocks::append(const char* data, size_t length) {
  constexpr size_t BLOCK_SIZE = 1 << 20;
  while (length > 0) {
    if (blocks_.empty() || blocks_.back().size() == BLOCK_SIZE) {
      blocks_.emplace_back();
      blocks_.back().reserve(BLOCK_SIZE);
    }
    const size_t taken = std::min(length, BLOCK_SIZE - blocks_.back().size());
    blocks_.back().append(data, taken);
    data += taken;
    length -= taken;
  }
}

Json read_json(TextBlocks&& text) { return read_json(std::move(text), nullptr); }

Json read_json(TextBlocks&& text, const MemberFilter& keep) {
  // Taken out before parsing, so `text` is empty even if the read throws. The clear is needed
  // because a moved-from deque is not guaranteed to be empty.
  std::deque<std::string> blocks = std::move(text.blocks_);
  text.blocks_.clear();
  auto next = [&blocks] {
    if (blocks.empty()) return std::string();
    std::string block = std::move(blocks.front());
    blocks.pop_front();
    return block;
  };
  // An empty filter is passed as null, since calling it would throw.
  return read_with_builder(keep ? &keep : nullptr, BlockReader(next), BlockReader());
}

// staged_ belongs to the writer's thread and is filled without the lock. A stopped reader is
// noticed only when a block fills up, so true does not mean the text was read.
bool TextStream::append(const char* data, size_t length) {
  while (length > 0) {
    const size_t taken = std::min(length, block_size_ - staged_.size());
    staged_.append(data, taken);
    data += taken;
    length -= taken;
    if (staged_.size() == block_size_ && !hand_over()) return false;
  }
  return true;
}

bool TextStream::hand_over() {
  std::unique_lock lock(mutex_);
  // The room is checked before the block is added, so the queue may pass the bound by less than
  // one block.
  changed_.wait(lock, [&] { return waiting_ < max_waiting_ || stopped_; });
  if (stopped_) return false;
  if (staged_.empty()) return true;
  waiting_ += staged_.size();
  blocks_.push_back(std::move(staged_));
  staged_ = std::string();
  staged_.reserve(block_size_);
  // Read under the lock: if the reader is not waiting now, it will see the new block before it
  // next sleeps, and the wake-up can be saved.
  const bool wake = reader_waits_;
  lock.unlock();
  if (wake) changed_.notify_all();
  return true;
}

void TextStream::close() {
  // The last, shorter block goes in before closed_ is set; the other way round, the reader could
  // find the queue empty and end too early.
  hand_over();
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  changed_.notify_all();
}

std::string TextStream::next() {
  std::unique_lock lock(mutex_);
  reader_waits_ = true;
  // Blocks still queued after close() are delivered first; the empty result comes only once the
  // queue has run out.
  changed_.wait(lock, [&] { return !blocks_.empty() || closed_; });
  reader_waits_ = false;
  if (blocks_.empty()) return {};
  std::string block = std::move(blocks_.front());
  blocks_.pop_front();
  // The writer waits only while the bound is reached, so it needs waking only if that held before
  // this block was taken.
  const bool was_full = waiting_ >= max_waiting_;
  waiting_ -= block.size();
  lock.unlock();
  if (was_full) changed_.notify_all();
  return block;
}

// Drops what is queued and wakes a writer waiting for room, whose append then returns false.
void TextStream::stop() {
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    blocks_.clear();
    waiting_ = 0;
  }
  changed_.notify_all();
}

namespace json_blocks {

std::string too_deep_message() { return "JSON의 중첩이 너무 깊습니다 (최대 " + std::to_string(MAX_JSON_DEPTH) + "단계)"; }

Json read_library(const std::function<std::string()>& next) {
  return read_with_builder(nullptr, BlockReader(next), BlockReader());
}

}  // namespace json_blocks

// Looks at the value, not at its text: "0" and "false" are non-empty strings and so not falsy.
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

std::string dump_pretty(const Json& value) {
  return value.dump(2, ' ', false, Json::error_handler_t::replace);
}

// An indent of -1 selects the one-line form; the replace handler keeps invalid UTF-8 from throwing
// here too.
std::string dump_compact(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace quillfen
