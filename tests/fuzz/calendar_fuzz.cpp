// A booked entry from the service as a calendar event: whatever the service names its
// restaurant or writes as a time, the text is valid UTF-8 in lines of at most 75 octets
// ending in CRLF, its properties are exactly the event's own (no text of the service's
// adds one), and each TEXT value unfolds and unescapes to the printable text it was made of.
#include "base/utf8.hpp"
#include "fuzz/fuzz.hpp"
#include "json/reader.hpp"
#include "mcp/calendar.hpp"

#include <set>
#include <vector>

using namespace tablora;
using tablora::fuzz::require;

namespace {

// The text as a TEXT value keeps it: printable characters and line breaks.
std::string printable(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = base::validUTF8Length(s.substr(i));
    if (n == 0) {
      ++i;
      continue;
    }
    const char32_t c = base::decodeUTF8(s.substr(i), n);
    if (base::isPrintable(c) || c == '\n') out.append(s.substr(i, n));
    i += n;
  }
  return out;
}

std::string unescaped(std::string_view v) {
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (v[i] == '\\' && i + 1 < v.size()) {
      ++i;
      out += v[i] == 'n' || v[i] == 'N' ? '\n' : v[i];
    } else {
      out += v[i];
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto entry = json::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!entry) return 0;
  std::optional<mcp::Reservation> r = mcp::reservationOf(*entry);
  if (!r) return 0;
  for (bool cancelled : {false, true}) {
    const std::string text = mcp::calendarText(*r, 3, cancelled, "127.0.0.1:8080", base::Instant{1800000000});
    require(base::isUTF8(text), "the event is valid UTF-8");
    require(text.ends_with("\r\n"), "the event ends its last line");
    // The physical lines, then the content lines they fold.
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < text.size();) {
      std::size_t end = text.find("\r\n", at);
      require(end != std::string::npos, "every line ends in CRLF");
      std::string_view line(text.data() + at, end - at);
      require(line.size() <= 75, "no line is longer than 75 octets");
      require(line.find_first_of("\r\n") == std::string_view::npos, "no bare CR or LF");
      require(base::isUTF8(line), "a fold never splits a character");
      if (!line.empty() && line.front() == ' ') {
        require(!lines.empty(), "a continuation follows a line");
        lines.back().append(line.substr(1));
      } else {
        lines.emplace_back(line);
      }
      at = end + 2;
    }
    std::set<std::string> names;
    std::string summary;
    for (const std::string& l : lines) {
      std::size_t colon = l.find(':');
      require(colon != std::string::npos, "every content line has a name");
      const std::string name = l.substr(0, colon);
      require(name.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ-") == std::string::npos, "a name is a name");
      if (name == "SUMMARY") summary = unescaped(l.substr(colon + 1));
      names.insert(name);
    }
    const std::set<std::string> expected{"BEGIN", "END", "VERSION", "PRODID", "CALSCALE", "METHOD", "UID", "DTSTAMP",
                                         "SEQUENCE", "DTSTART", "DTEND", "SUMMARY", "LOCATION", "DESCRIPTION", "STATUS"};
    std::set<std::string> want = expected;
    if (!cancelled) want.insert({"ACTION", "TRIGGER"});
    require(names == want, "the event has its properties and no other");
    require(summary == "Table at " + printable(r->venue), "the summary unfolds to the restaurant's printable name");
  }
  return 0;
}
