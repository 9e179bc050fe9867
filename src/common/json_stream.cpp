// The reader of a streamed body (read_json on a TextStream). It gives the
// value read_json gives for the same text, member order, duplicate keys,
// number kinds, filter and nesting bound alike, but reads blocks in place,
// several times faster than the library's lexer, which copies every byte it
// passes into a token of its own. A fault is described by the library: the
// text from the last token that the library would have begun again, behind
// a made-up prefix that leaves its parser in the same place, is read by it.
#include <algorithm>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/json.h"
#include "common/json_blocks.h"
#include "common/text.h"

namespace quillfen {
namespace {

// Where a token stands: what the library's parser expects there.
enum class Place : uint8_t { top, array_item, member_value, member_key };

// Members of an object: the ordered object's own vector of pairs.
using Members = std::vector<Json::object_t::value_type>;

// A fault of the text: the library is asked to describe it.
struct Fault {};

class StreamReader {
 public:
  StreamReader(std::function<std::string()> next, const MemberFilter* keep) : next_(std::move(next)), keep_(keep) {}

  Json read() {
    Json root;
    try {
      size_t start = 0;
      if (!need(start, 1)) throw Fault{};
      if (static_cast<unsigned char>(buf_[0]) == 0xEF) {
        // A byte-order mark is skipped, but only a whole one.
        if (!need(start, 3) || buf_.compare(0, 3, "\xEF\xBB\xBF") != 0) throw Fault{};
        has_bom_ = true;
        pos_ = 3;
      }
      value(&root, Place::top);
      skip_blanks();
      // The library reads a NUL byte where a token begins as the end of the text.
      if (pos_ < buf_.size() && buf_[pos_] != '\0') throw Fault{};
    } catch (const Fault&) {
      throw JsonReadError(describe_fault());
    }
    return root;
  }

 private:
  // ---- input -----------------------------------------------------------------

  // Appends the next block, first dropping what lies before the anchor (the
  // only text a fault's description may need again); `at` is moved along.
  // False at the end of the text.
  bool more(size_t& at) {
    if (ended_) return false;
    const size_t drop = static_cast<size_t>(anchor_ - base_);
    std::string block = next_();
    if (block.empty()) {
      ended_ = true;
      return false;
    }
    if (drop == buf_.size()) {
      buf_ = std::move(block);
    } else {
      buf_.erase(0, drop);
      buf_.append(block);
    }
    base_ += drop;
    pos_ -= drop;
    at -= drop;
    return true;
  }

  // Whether `count` bytes stand from `at` on, reading more as needed.
  bool need(size_t& at, size_t count) {
    while (buf_.size() - at < count) {
      if (!more(at)) return false;
    }
    return true;
  }
  bool need_at_pos(size_t count) {
    while (buf_.size() - pos_ < count) {
      size_t at = pos_;
      if (!more(at)) return false;
    }
    return true;
  }

  // The byte at pos_ after blanks, or -1 at the end.
  int skip_blanks() {
    for (;;) {
      while (pos_ < buf_.size()) {
        const char c = buf_[pos_];
        if (c == ' ' || c == '\t' || c == '\r') {
          ++pos_;
        } else if (c == '\n') {
          ++pos_;
          ++line_;
          line_start_ = base_ + pos_;
        } else {
          return static_cast<unsigned char>(c);
        }
      }
      size_t at = pos_;
      if (!more(at)) return -1;
    }
  }

  // ---- the fault's description --------------------------------------------------

  // A token that the library begins by clearing its record of what it read
  // (a string or a number; not a literal, not a structural character).
  void anchor(Place place) {
    anchor_ = base_ + pos_;
    anchor_line_ = line_;
    anchor_column_ = anchor_ - line_start_;
    anchor_place_ = place;
    anchor_depth_ = open_.size();
    lowest_depth_ = anchor_depth_;
    closed_since_.clear();
    anchored_ = true;
  }

  void open(char kind) {
    if (open_.size() >= MAX_JSON_DEPTH) throw JsonReadError(json_blocks::too_deep_message());
    open_.push_back(kind);
  }
  void close() {
    // Containers open at the anchor that close after it, innermost first.
    if (open_.size() - 1 < lowest_depth_) {
      closed_since_.push_back(open_.back());
      lowest_depth_ = open_.size() - 1;
    }
    open_.pop_back();
  }

  // The library reads the text again from the anchor on (from the start when
  // no token has been read), behind a prefix of the same line and column with
  // its parser in the same state: containers open as they were there, the
  // innermost one expecting what it expected then.
  std::string describe_fault() {
    std::string prefix;
    if (anchored_) {
      std::vector<char> kinds(open_.begin(), open_.begin() + static_cast<std::ptrdiff_t>(lowest_depth_));
      kinds.insert(kinds.end(), closed_since_.rbegin(), closed_since_.rend());
      for (size_t i = 0; i < kinds.size(); ++i) {
        const bool innermost = i + 1 == kinds.size();
        if (kinds[i] == '[') {
          prefix += '[';
        } else {
          prefix += innermost && anchor_place_ == Place::member_key ? "{" : "{\"\":";
        }
      }
      if (anchor_line_ == 0) {
        if (has_bom_) prefix.insert(0, "\xEF\xBB\xBF");
        padding_ = anchor_column_ > prefix.size() ? anchor_column_ - prefix.size() : 0;
      } else {
        prefix.append(anchor_line_, '\n');
        padding_ = anchor_column_;
      }
    }
    std::string rest = buf_.substr(static_cast<size_t>(anchor_ - base_));
    buf_.clear();
    // Prefix, blanks up to the column in blocks, the kept text, then the rest.
    int stage = 0;
    auto next = [&]() -> std::string {
      switch (stage) {
        case 0:
          stage = 1;
          if (!prefix.empty()) return std::move(prefix);
          [[fallthrough]];
        case 1:
          if (padding_ > 0) {
            const size_t blanks = std::min<uint64_t>(padding_, uint64_t(1) << 18);
            padding_ -= blanks;
            return std::string(blanks, ' ');
          }
          stage = 2;
          [[fallthrough]];
        case 2:
          stage = 3;
          if (!rest.empty()) return std::move(rest);
          [[fallthrough]];
        default:
          return ended_ ? std::string() : next_();
      }
    };
    try {
      json_blocks::read_library(next);
    } catch (const JsonReadError& error) {
      return error.what();
    }
    // The library read what this reader refused: nothing describes it better.
    return "JSON을 읽을 수 없습니다";
  }

  // ---- values ----------------------------------------------------------------

  // Reads one value into `into`, or only through it when `into` is null.
  void value(Json* into, Place place) {
    const int c = skip_blanks();
    switch (c) {
      case '{':
        ++pos_;
        object(into);
        return;
      case '[':
        ++pos_;
        array(into);
        return;
      case '"':
        anchor(place);
        if (into) {
          std::string text;
          string<true>(text);
          *into = std::move(text);
        } else {
          std::string ignored;
          string<false>(ignored);
        }
        return;
      case 't':
        literal("true");
        if (into) *into = true;
        return;
      case 'f':
        literal("false");
        if (into) *into = false;
        return;
      case 'n':
        literal("null");
        if (into) *into = nullptr;
        return;
      default:
        if (c == '-' || (c >= '0' && c <= '9')) {
          anchor(place);
          number(into);
          return;
        }
        throw Fault{};
    }
  }

  void literal(std::string_view word) {
    if (!need_at_pos(word.size()) || std::string_view(buf_).substr(pos_, word.size()) != word) throw Fault{};
    pos_ += word.size();
  }

  void array(Json* into) {
    open('[');
    Json::array_t* items = nullptr;
    if (into) {
      *into = Json::array();
      items = &into->get_ref<Json::array_t&>();
    }
    if (skip_blanks() == ']') {
      ++pos_;
      close();
      return;
    }
    for (;;) {
      if (items) {
        items->emplace_back();
        value(&items->back(), Place::array_item);
      } else {
        value(nullptr, Place::array_item);
      }
      const int c = skip_blanks();
      ++pos_;
      if (c == ',') continue;
      if (c == ']') break;
      throw Fault{};
    }
    close();
  }

  // Objects usually list the same keys as the one before them at their depth
  // (rows of a table): while this one follows that list, a key is known to be
  // new without a search.
  void object(Json* into) {
    open('{');
    const size_t depth = open_.size();
    if (layouts_.size() < depth + 1) layouts_.resize(depth + 1);
    Members* members = nullptr;
    if (into) {
      *into = Json::object();
      members = &static_cast<Members&>(into->get_ref<Json::object_t&>());
      members->reserve(layouts_[depth].size());
    }
    bool follows_layout = true;
    std::unordered_map<std::string, size_t> index;
    int c = skip_blanks();
    if (c == '}') {
      ++pos_;
      close();
      finish_layout(depth, members, follows_layout);
      return;
    }
    for (;;) {
      if (c != '"') throw Fault{};
      anchor(Place::member_key);
      std::string key;
      string<true>(key);
      if (skip_blanks() != ':') throw Fault{};
      ++pos_;
      if (!members || (keep_ && !(*keep_)(depth, key))) {
        value(nullptr, Place::member_value);
      } else {
        const std::vector<std::string>& layout = layouts_[depth];
        size_t slot = members->size();
        if (follows_layout && slot < layout.size() && layout[slot] == key) {
          // New: the layout's keys are distinct and this object matched them so far.
        } else {
          follows_layout = false;
          slot = find(*members, index, key);
        }
        if (slot == members->size()) {
          members->emplace_back(std::move(key), Json());
          value(&members->back().second, Place::member_value);
        } else {
          // A repeated key keeps its first place and takes the last value.
          Json later;
          value(&later, Place::member_value);
          (*members)[slot].second = std::move(later);
        }
      }
      c = skip_blanks();
      ++pos_;
      if (c == '}') break;
      if (c != ',') throw Fault{};
      c = skip_blanks();
    }
    close();
    finish_layout(depth, members, follows_layout);
  }

  // The place of `key` among the members, or their count. A large object is
  // searched through an index, made only once a search is needed and brought
  // up to date with the members added since.
  static size_t find(const Members& members, std::unordered_map<std::string, size_t>& index, const std::string& key) {
    if (members.size() < json_blocks::INDEX_FROM) {
      for (size_t i = 0; i < members.size(); ++i) {
        if (members[i].first == key) return i;
      }
      return members.size();
    }
    for (size_t i = index.size(); i < members.size(); ++i) index.emplace(members[i].first, i);
    const auto it = index.find(key);
    return it == index.end() ? members.size() : it->second;
  }

  void finish_layout(size_t depth, Members* members, bool followed) {
    if (!members) return;
    std::vector<std::string>& layout = layouts_[depth];
    if (!followed || members->size() != layout.size()) {
      layout.clear();
      for (const auto& member : *members) layout.push_back(member.first);
    }
    // A document held long is no larger than its members.
    if (members->capacity() > members->size()) members->shrink_to_fit();
  }

  // ---- strings -----------------------------------------------------------------

  static int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // Four hexadecimal digits at `at`, or a fault.
  unsigned hex4(size_t& at) {
    if (!need(at, 4)) throw Fault{};
    unsigned code = 0;
    for (int i = 0; i < 4; ++i) {
      const int digit = hex(buf_[at + static_cast<size_t>(i)]);
      if (digit < 0) throw Fault{};
      code = code * 16 + static_cast<unsigned>(digit);
    }
    at += 4;
    return code;
  }

  static bool continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

  // The length of the well-formed UTF-8 sequence that `lead` begins, with the
  // allowed range of its second byte (RFC 3629, as the library checks it); 0
  // for a byte that begins none.
  static size_t sequence(unsigned char lead, unsigned char& low, unsigned char& high) {
    low = 0x80, high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) return 2;
    if (lead == 0xE0) return low = 0xA0, 3;
    if (lead == 0xED) return high = 0x9F, 3;
    if (lead >= 0xE1 && lead <= 0xEF) return 3;
    if (lead == 0xF0) return low = 0x90, 4;
    if (lead == 0xF4) return high = 0x8F, 4;
    if (lead >= 0xF1 && lead <= 0xF3) return 4;
    return 0;
  }

  // The string whose opening quote is at pos_, decoded into `out` when Keep.
  template <bool Keep>
  void string(std::string& out) {
    size_t at = pos_ + 1;
    size_t run = at;  // start of the plain bytes not yet appended
    const auto flush = [&] {
      if (Keep) out.append(buf_, run, at - run);
    };
    for (;;) {
      if (at == buf_.size()) {
        flush();
        if (!more(at)) throw Fault{};
        run = at;
      }
      const auto* bytes = reinterpret_cast<const unsigned char*>(buf_.data());
      const size_t size = buf_.size();
      // Plain ASCII and Hangul-range three-byte sequences, the bulk of a text.
      while (at < size) {
        const unsigned char c = bytes[at];
        if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
          ++at;
        } else if (c >= 0xE1 && c <= 0xEC && at + 2 < size && continuation(bytes[at + 1]) && continuation(bytes[at + 2])) {
          at += 3;
        } else {
          break;
        }
      }
      if (at == size) continue;
      const unsigned char c = bytes[at];
      if (c == '"') {
        flush();
        pos_ = at + 1;
        return;
      }
      if (c < 0x20) throw Fault{};
      if (c == '\\') {
        flush();
        if (!need(at, 2)) throw Fault{};
        const char kind = buf_[at + 1];
        at += 2;
        switch (kind) {
          case '"': if (Keep) out += '"'; break;
          case '\\': if (Keep) out += '\\'; break;
          case '/': if (Keep) out += '/'; break;
          case 'b': if (Keep) out += '\b'; break;
          case 'f': if (Keep) out += '\f'; break;
          case 'n': if (Keep) out += '\n'; break;
          case 'r': if (Keep) out += '\r'; break;
          case 't': if (Keep) out += '\t'; break;
          case 'u': {
            unsigned cp = hex4(at);
            if (cp >= 0xDC00 && cp <= 0xDFFF) throw Fault{};
            if (cp >= 0xD800 && cp <= 0xDBFF) {
              if (!need(at, 2) || buf_[at] != '\\' || buf_[at + 1] != 'u') throw Fault{};
              at += 2;
              const unsigned low = hex4(at);
              if (low < 0xDC00 || low > 0xDFFF) throw Fault{};
              cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            }
            if (Keep) append_utf8(out, static_cast<char32_t>(cp));
            break;
          }
          default:
            throw Fault{};
        }
        run = at;
        continue;
      }
      // Any other sequence, checked byte by byte; it may cross into the next block.
      unsigned char low = 0, high = 0;
      const size_t length = sequence(c, low, high);
      if (length == 0) throw Fault{};
      for (size_t i = 1; i < length; ++i) {
        if (at + i == buf_.size()) {
          flush();
          if (!more(at)) throw Fault{};
          run = at;
        }
        const auto next = static_cast<unsigned char>(buf_[at + i]);
        if (i == 1 ? (next < low || next > high) : !continuation(next)) throw Fault{};
      }
      at += length;
    }
  }

  // ---- numbers -----------------------------------------------------------------

  // JSON's number grammar exactly; the value of the kind the library gives:
  // unsigned for a whole number without sign, signed with one, a double for
  // the rest and for whole numbers out of range.
  void number(Json* into) {
    std::string& text = number_text_;
    text.clear();
    size_t at = pos_;
    const auto peek = [&]() -> int {
      if (at == buf_.size() && !more(at)) return -1;
      return static_cast<unsigned char>(buf_[at]);
    };
    const auto take = [&] { text += buf_[at++]; };
    const auto digits = [&] {
      size_t count = 0;
      for (int c = peek(); c >= '0' && c <= '9'; c = peek()) take(), ++count;
      return count;
    };
    bool negative = false, whole = true;
    if (peek() == '-') take(), negative = true;
    const int first = peek();
    if (first == '0') {
      take();
    } else if (first >= '1' && first <= '9') {
      digits();
    } else {
      throw Fault{};
    }
    if (peek() == '.') {
      take(), whole = false;
      if (digits() == 0) throw Fault{};
    }
    if (const int e = peek(); e == 'e' || e == 'E') {
      take(), whole = false;
      if (const int sign = peek(); sign == '+' || sign == '-') take();
      if (digits() == 0) throw Fault{};
    }
    pos_ = at;
    const char* begin = text.data();
    const char* end = begin + text.size();
    if (whole && !negative) {
      uint64_t value = 0;
      if (std::from_chars(begin, end, value).ec == std::errc()) {
        if (into) *into = value;
        return;
      }
    } else if (whole) {
      int64_t value = 0;
      if (std::from_chars(begin, end, value).ec == std::errc()) {
        if (into) *into = value;
        return;
      }
    }
    double value = 0;
    const auto [stop, error] = std::from_chars(begin, end, value);
    if (error == std::errc::result_out_of_range) {
      // Past the range of a double either way: the library's strtod gives an
      // infinity (a fault) or the nearest small value, in the locale's notation.
      std::string local = text;
      const char point = *std::localeconv()->decimal_point;
      std::replace(local.begin(), local.end(), '.', point);
      value = std::strtod(local.c_str(), nullptr);
    } else if (error != std::errc() || stop != end) {
      throw Fault{};
    }
    if (!std::isfinite(value)) throw Fault{};
    if (into) *into = value;
  }

  std::function<std::string()> next_;
  const MemberFilter* keep_;

  std::string buf_;      // unread text, and the text from the anchor on
  size_t pos_ = 0;       // next byte to read in buf_
  uint64_t base_ = 0;    // offset in the whole text of buf_[0]
  bool ended_ = false;
  bool has_bom_ = false;
  uint64_t line_ = 0;        // line breaks passed
  uint64_t line_start_ = 0;  // offset of the current line's first byte

  std::vector<char> open_;  // '[' or '{' for every open container, left-out ones too
  std::vector<std::vector<std::string>> layouts_;  // per depth: the keys of the last object read there
  std::string number_text_;

  // The last token the library would begin anew, and the state there.
  bool anchored_ = false;
  uint64_t anchor_ = 0;
  uint64_t anchor_line_ = 0;
  uint64_t anchor_column_ = 0;
  Place anchor_place_ = Place::top;
  size_t anchor_depth_ = 0;
  size_t lowest_depth_ = 0;
  std::vector<char> closed_since_;
  uint64_t padding_ = 0;
};

}  // namespace

Json read_json(TextStream& text, const MemberFilter& keep) {
  struct StopAtEnd {
    TextStream& text;
    ~StopAtEnd() { text.stop(); }
  } stop_at_end{text};
  StreamReader reader([&text] { return text.next(); }, keep ? &keep : nullptr);
  return reader.read();
}

}  // namespace quillfen
