// The flag parser and its readers, over words split at NUL bytes: the reordering keeps
// every word, integers read as the standard reader reads them, times are half hours, and
// a quoted text shows only printable characters and unquotes to the original.
#include "base/utf8.hpp"
#include "cli/flags.hpp"
#include "cli/time_of_day.hpp"
#include "fuzz/fuzz.hpp"

#include <algorithm>
#include <charconv>
#include <optional>

using namespace tablora;
using tablora::fuzz::require;

namespace {

std::optional<unsigned> hexValue(std::string_view digits) {
  unsigned v = 0;
  for (char c : digits) {
    int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (d < 0) return std::nullopt;
    v = v * 16 + static_cast<unsigned>(d);
  }
  return v;
}

// Reads quoted text back, requiring that only printable characters stand unescaped.
std::optional<std::string> unquote(std::string_view q) {
  if (q.size() < 2 || q.front() != '"' || q.back() != '"') return std::nullopt;
  q = q.substr(1, q.size() - 2);
  std::string out;
  for (std::size_t i = 0; i < q.size();) {
    if (q[i] != '\\') {
      std::size_t n = base::validUTF8Length(q.substr(i));
      if (n == 0 || q[i] == '"' || !base::isPrintable(base::decodeUTF8(q.substr(i), n))) return std::nullopt;
      out += q.substr(i, n);
      i += n;
      continue;
    }
    if (i + 1 == q.size()) return std::nullopt;
    char kind = q[i + 1];
    const std::string_view simple = "abfnrtv\\\"", meaning = "\a\b\f\n\r\t\v\\\"";
    if (std::size_t k = simple.find(kind); k != std::string_view::npos) {
      out += meaning[k];
      i += 2;
      continue;
    }
    std::size_t digits = kind == 'x' ? 2 : kind == 'u' ? 4 : kind == 'U' ? 8 : 0;
    if (digits == 0 || i + 2 + digits > q.size()) return std::nullopt;
    std::optional<unsigned> v = hexValue(q.substr(i + 2, digits));
    if (!v) return std::nullopt;
    if (kind == 'x') out += static_cast<char>(*v);
    else base::appendUTF8(out, *v);
    i += 2 + digits;
  }
  return out;
}

void checkReaders(const std::string& word) {
  auto quoted = unquote(quote(word));
  require(quoted && *quoted == word, "a quoted word unquotes to itself");

  auto time = parseTime(word);
  if (time) require(time->first >= 0 && time->first <= 23 && (time->second == 0 || time->second == 30), "times are half hours");

  // Plain decimal words (a sign, then digits) read as the standard reader reads them.
  std::string_view digits = word;
  bool negative = digits.starts_with('-');
  if (digits.starts_with('+') || negative) digits.remove_prefix(1);
  bool plain = !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos;
  std::string signedDigits = (negative ? "-" : "") + std::string(digits);
  std::int64_t standard = 0;
  auto [end, ec] = std::from_chars(signedDigits.data(), signedDigits.data() + signedDigits.size(), standard);
  std::optional<std::int64_t> decimal = parseDecimal(word);
  if (plain && ec == std::errc()) require(decimal == standard, "decimals read as from_chars reads them");
  else require(!decimal, "decimals refuse what from_chars refuses");
  auto flagInt = parseFlagInt(word);
  bool octal = digits.size() > 1 && digits[0] == '0';
  if (plain && ec == std::errc() && !octal) require(flagInt && *flagInt == standard, "flag integers read decimals alike");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> words;
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  for (std::size_t nul; (nul = rest.find('\0')) != std::string_view::npos; rest.remove_prefix(nul + 1))
    words.emplace_back(rest.substr(0, nul));
  words.emplace_back(rest);

  const KnownFlags known{{"venue", true}, {"dates", true}, {"confirm", false}};
  std::vector<std::string> moved = interspersedFlags(words, known);
  std::vector<std::string> a = words, b = moved;
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  require(a == b, "the reordering keeps every word");

  StringWriter messages;
  FlagSet flags("queues join", messages);
  flags.intFlag("venue", 0, "venue ID");
  flags.stringFlag("dates", "", "comma-separated ISO dates");
  flags.boolFlag("confirm", false, "confirm");
  if (auto parsed = flags.parse(moved); !parsed) require(!parsed.error().text().empty(), "a parse failure says why");
  for (const std::string& word : words) checkReaders(word);
  return 0;
}
