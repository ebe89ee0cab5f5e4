#include "mcp/line_reader.hpp"

namespace tablora::mcp {

void LineReader::feed(std::string_view chunk) {
  while (!chunk.empty()) {
    std::size_t end = chunk.find('\n');
    if (!overlong_) pending_.append(chunk.substr(0, end));
    if (pending_.size() > most_) {
      overlong_ = true;
      pending_.clear();
    }
    if (end == std::string_view::npos) return;
    chunk.remove_prefix(end + 1);
    done();
  }
}

void LineReader::end() {
  if (!pending_.empty() || overlong_) done();
}

void LineReader::done() {
  if (overlong_) {
    line_(kOverlong);  // answered as the parse error the line is
    overlong_ = false;
  } else {
    if (!pending_.empty() && pending_.back() == '\r') pending_.pop_back();
    if (!pending_.empty()) line_(pending_);
  }
  pending_.clear();
}

}  // namespace tablora::mcp
