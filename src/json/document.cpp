// Two push-parser handlers over a service answer: Checker validates it, Transcoder writes
// it out by the writer's rules. The transcoder keeps one buffer per open object (reused
// across siblings): each member's value is written there as it comes, and when the object
// closes its members are emitted into the enclosing output sorted by key, the last of
// repeated keys winning. Arrays and scalars go straight to the enclosing output.
#include "json/document.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <cstdint>
#include <limits>
#include <numeric>
#include <vector>

#include "json/parse_driver.hpp"

namespace tablora::json {
namespace {

using ec_t = boost::json::error_code;
using sv = boost::json::string_view;

// Number literals, which both handlers need whole.
struct LiteralHandler : HandlerBase {
 protected:
  // The parser may hand a number over in parts; the literal is the parts followed by the
  // last piece.
  std::string literal(sv last) {
    std::string text = std::move(number_);
    number_.clear();
    text.append(last.data(), last.size());
    return text;
  }
  std::string number_;
};

class Checker : public LiteralHandler {
 public:
  bool on_array_begin(ec_t&) { return scalar(false); }
  bool on_array_end(std::size_t, ec_t&) { return true; }
  bool on_object_begin(ec_t&) { return scalar(false); }
  bool on_object_end(std::size_t, ec_t&) { return true; }
  bool on_string_part(sv, std::size_t, ec_t&) { return true; }
  bool on_string(sv, std::size_t, ec_t&) { return scalar(false); }
  bool on_key_part(sv, std::size_t, ec_t&) { return true; }
  bool on_key(sv, std::size_t, ec_t&) { return true; }
  bool on_number_part(sv s, ec_t&) {
    number_.append(s.data(), s.size());
    return true;
  }
  bool on_int64(std::int64_t, sv, ec_t&) { return number(); }
  bool on_uint64(std::uint64_t, sv, ec_t&) { return number(); }
  bool on_double(double d, sv s, ec_t& ec) {
    std::string text = literal(s);
    if (!isIntegerLiteral(text) && !std::isfinite(d)) {
      outOfRange_ = text;
      ec = boost::json::error::exponent_overflow;
      return false;
    }
    return scalar(false);
  }
  bool on_bool(bool, ec_t&) { return scalar(false); }
  bool on_null(ec_t&) { return scalar(true); }

  bool isNull() const { return null_; }

 private:
  bool number() {
    number_.clear();
    return scalar(false);
  }
  // Only the first event can make the whole text null.
  bool scalar(bool null) {
    if (!seen_) null_ = null;
    seen_ = true;
    return true;
  }
  bool seen_ = false, null_ = false;
};

class Transcoder : public LiteralHandler {
 public:
  Transcoder(std::string& out, std::size_t depth, WriteOptions options, std::size_t expectedSize)
      : out_(out), baseDepth_(depth), options_(options), expectedSize_(expectedSize) {}

  bool on_array_begin(ec_t&) {
    beginValue();
    target() += '[';
    push(false);
    return true;
  }
  bool on_array_end(std::size_t n, ec_t&) {
    --open_;
    if (n > 0) newline(target(), depth());
    target() += ']';
    return true;
  }
  bool on_object_begin(ec_t&) {
    beginValue();
    push(true);
    return true;
  }
  bool on_object_end(std::size_t, ec_t&) {
    Frame& f = frames_[open_ - 1];
    closeMember(f);
    --open_;
    // The members to write, sorted by key; of repeated keys the last one stays.
    std::vector<std::size_t>& order = f.order;
    order.resize(f.members.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return f.key(a) < f.key(b); });
    std::size_t kept = 0;
    for (std::size_t k = 0; k < order.size(); ++k)
      if (k + 1 == order.size() || f.key(order[k + 1]) != f.key(order[k])) order[kept++] = order[k];
    order.resize(kept);
    if (f.direct) closeInPlace(f);
    else closeBuffered(f);
    return true;
  }
  bool on_string_part(sv s, std::size_t, ec_t&) {
    text_.append(s.data(), s.size());
    return true;
  }
  bool on_string(sv s, std::size_t, ec_t&) {
    beginValue();
    if (text_.empty()) {
      writeString(target(), std::string_view(s.data(), s.size()), options_.escapeHTML);
    } else {
      text_.append(s.data(), s.size());
      writeString(target(), text_, options_.escapeHTML);
      text_.clear();
    }
    return true;
  }
  bool on_key_part(sv s, std::size_t, ec_t&) {
    frames_[open_ - 1].keys.append(s.data(), s.size());
    return true;
  }
  bool on_key(sv s, std::size_t, ec_t&) {
    Frame& f = frames_[open_ - 1];
    closeMember(f);
    std::size_t partial = f.pendingKeyParts();
    f.keys.append(s.data(), s.size());
    f.members.push_back({f.keys.size() - s.size() - partial, s.size() + partial, values(f).size(), 0});
    return true;
  }
  bool on_number_part(sv s, ec_t&) {
    number_.append(s.data(), s.size());
    return true;
  }
  bool on_int64(std::int64_t i, sv s, ec_t&) {
    std::string text = literal(s);
    beginValue();
    if (i == 0 && text.starts_with('-')) {
      target() += "-0";
    } else {
      char buf[24];
      target().append(buf, std::to_chars(buf, buf + sizeof buf, i).ptr);
    }
    return true;
  }
  bool on_uint64(std::uint64_t, sv s, ec_t&) {
    std::string text = literal(s);
    beginValue();
    target() += text;
    return true;
  }
  bool on_double(double d, sv s, ec_t&) {
    std::string text = literal(s);
    beginValue();
    if (isIntegerLiteral(text)) target() += text;
    else writeDouble(target(), d);
    return true;
  }
  bool on_bool(bool b, ec_t&) {
    beginValue();
    target() += b ? "true" : "false";
    return true;
  }
  bool on_null(ec_t&) {
    beginValue();
    target() += "null";
    return true;
  }

 private:
  struct Member {
    std::size_t keyStart, keyLength, valueStart, valueEnd;
  };
  // One open array or object. An object's member values are written one after another
  // to `values`: its own buffer, or, for an object written straight to the output, the
  // output itself from `start` on.
  struct Frame {
    bool object = false;
    bool direct = false;
    std::size_t count = 0;  // elements so far, for an array
    std::size_t start = 0;  // where a direct object begins in the output
    std::string buffer;
    std::string keys;       // an object's keys, unescaped
    std::vector<Member> members;
    std::vector<std::size_t> order;
    std::string_view key(std::size_t i) const {
      return std::string_view(keys).substr(members[i].keyStart, members[i].keyLength);
    }
    // Bytes of a key that arrived in parts before its last piece.
    std::size_t pendingKeyParts() const {
      std::size_t used = members.empty() ? 0 : members.back().keyStart + members.back().keyLength;
      return keys.size() - used;
    }
  };

  void push(bool object) {
    // An object with no object around it writes its values straight to the output and
    // puts them in order there when it closes, so the bulk of an answer is never copied
    // through a buffer of its own.
    bool direct = object && &target() == &out_;
    if (open_ == frames_.size()) frames_.emplace_back();
    Frame& f = frames_[open_++];
    f.object = object;
    f.direct = direct;
    f.count = 0;
    f.start = out_.size();
    f.buffer.clear();
    f.keys.clear();
    f.members.clear();
  }

  // Where an object's member values are: the output for a direct object, else its buffer.
  std::string& values(Frame& f) { return f.direct ? out_ : f.buffer; }
  std::string_view value(Frame& f, std::size_t i) {
    const Member& m = f.members[i];
    return std::string_view(values(f)).substr(m.valueStart, m.valueEnd - m.valueStart);
  }
  // Ends the value of the last member, if any.
  void closeMember(Frame& f) {
    if (!f.members.empty() && f.members.back().valueEnd == 0) f.members.back().valueEnd = values(f).size();
  }

  // The text of one member, with what goes before it, as the output lays it out.
  void memberPrefix(std::string& to, const Frame& f, std::size_t position, std::size_t i) const {
    if (position > 0) to += ',';
    newline(to, depth() + 1);
    writeString(to, f.key(i), options_.escapeHTML);
    to += options_.indent ? ": " : ":";
  }
  void closing(std::string& to, bool empty) const {
    if (!empty) newline(to, depth());
    to += '}';
  }

  void closeBuffered(Frame& f) {
    std::string& to = target();
    to += '{';
    for (std::size_t k = 0; k < f.order.size(); ++k) {
      memberPrefix(to, f, k, f.order[k]);
      to += value(f, f.order[k]);
    }
    closing(to, f.order.empty());
  }

  // Reorders the members in the output: the largest value moves once to its place, and
  // the others, with the keys and separators, are written around it.
  void closeInPlace(Frame& f) {
    const std::vector<std::size_t>& order = f.order;
    std::size_t largest = 0;
    for (std::size_t k = 1; k < order.size(); ++k)
      if (value(f, order[k]).size() > value(f, order[largest]).size()) largest = k;
    std::string before = "{", after;
    for (std::size_t k = 0; k < order.size(); ++k) {
      std::string& to = k <= largest ? before : after;
      memberPrefix(to, f, k, order[k]);
      if (k != largest) to += value(f, order[k]);
    }
    closing(after, order.empty());
    if (order.empty()) {
      out_.resize(f.start);
      out_ += before + after;
      return;
    }
    const Member& big = f.members[order[largest]];
    std::size_t bigLength = big.valueEnd - big.valueStart;
    std::size_t end = f.start + before.size() + bigLength + after.size();
    if (out_.size() < end) out_.resize(end);
    char* text = out_.data();
    std::memmove(text + f.start + before.size(), text + big.valueStart, bigLength);
    std::memcpy(text + f.start, before.data(), before.size());
    std::memcpy(text + f.start + before.size() + bigLength, after.data(), after.size());
    out_.resize(end);
  }
  // Nesting of the value being written, counted from the document's own depth.
  std::size_t depth() const { return baseDepth_ + open_; }
  // Where the next bytes go: the innermost open object's buffer, or the output.
  std::string& target() {
    for (std::size_t i = open_; i > 0; --i)
      if (frames_[i - 1].object) return values(frames_[i - 1]);
    return out_;
  }
  // An array element is preceded by its separator and, indented, by its own line.
  void beginValue() {
    if (open_ == 0 || frames_[open_ - 1].object) return;
    Frame& f = frames_[open_ - 1];
    std::string& to = target();
    if (f.count++ > 0) to += ',';
    newline(to, depth());
  }
  void newline(std::string& to, std::size_t level) const {
    if (!options_.indent) return;
    to += '\n';
    to.append(2 * level, ' ');
  }

  std::string& out_;
  std::size_t baseDepth_;
  WriteOptions options_;
  std::vector<Frame> frames_;  // kept between siblings so buffers keep their capacity
  std::size_t open_ = 0;
  std::string text_;
  std::size_t expectedSize_;
};

}  // namespace

std::expected<bool, std::string> validate(std::string_view text) {
  boost::json::basic_parser<Checker> parser(readerOptions());
  if (auto done = drive(parser, text); !done) return std::unexpected(done.error());
  return parser.handler().isNull();
}

void transcode(std::string& out, std::string_view text, std::size_t depth, WriteOptions options) {
  // Compact output is about as long as the text, indented output up to about twice as
  // long: room for that up front spares the copies of a growing buffer, and costs nothing
  // until written, as a large allocation's pages are only used once touched.
  std::size_t expected = text.size() + (options.indent ? text.size() : text.size() / 16);
  out.reserve(out.size() + expected);
  boost::json::basic_parser<Transcoder> parser(readerOptions(), out, depth, options, expected);
  (void)drive(parser, text);
}

}  // namespace tablora::json
