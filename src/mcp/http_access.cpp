/*
 * Decides where the HTTP server may listen and which requests it may answer. At start,
 * readListenAddress accepts a loopback address, loadOrCreateToken supplies the shared token and
 * endpointURL forms the address for clients. For requests, carriesToken, hostAllowed and
 * originAllowed are independent checks that keep no state, so the caller has to apply each of
 * them. Host and origin both end in loopbackEndpoint, which ties them to plain http and the
 * server's port.
 */
#include "mcp/http_access.hpp"

#include "api/origin.hpp"
#include "base/ascii.hpp"
#include "base/random.hpp"
#include "base/user_files.hpp"

#include <boost/beast/core/detail/base64.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

namespace tablora::mcp {
namespace {

// Reads errno, so call it straight after the system call that failed.
std::unexpected<Failure> systemFailure(std::string doing) {
  return failPlain(std::move(doing) + ": " + std::strerror(errno));
}

// A trailing dot is removed first, so "localhost." is judged as "localhost".
bool loopbackEndpoint(std::string_view url, unsigned port) {
  std::optional<api::Endpoint> e = api::endpointOf(url);
  return e && e->scheme == "http" && api::isLoopbackHost(api::withoutTrailingDot(e->host)) &&
         e->port == static_cast<int>(port);
}

}  // namespace

std::expected<ListenAddress, std::string> readListenAddress(std::string_view text) {
  // The last colon separates the port, since an IPv6 address has colons of its own: "[::1]:0"
  // splits into "[::1]" and "0".
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::unexpected("give ADDRESS:PORT, for example 127.0.0.1:0");
  std::string_view host = text.substr(0, colon), portText = text.substr(colon + 1);
  unsigned port = 0;
  auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  // from_chars stops at the first character it cannot use, so the end is compared as well: "80x"
  // is refused, as are an empty port and 65536.
  if (portText.empty() || ec != std::errc() || end != portText.data() + portText.size() || port > 65535)
    return std::unexpected("the port must be a number from 0 to 65535");
  ListenAddress out{.port = port};
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    out.address = std::string(host.substr(1, host.size() - 2));
    out.v6 = true;
  } else if (base::equalsIgnoringCase(host, "localhost")) {
    // inet_pton below reads only numeric addresses, so the name is replaced here.
    out.address = "127.0.0.1";
  } else {
    out.address = std::string(host);
  }
  unsigned char bytes[16];
  // IPv6 is tried only for a bracketed host, so "::1:80" is refused: its host "::1" is read as
  // IPv4.
  if (inet_pton(out.v6 ? AF_INET6 : AF_INET, out.address.c_str(), bytes) != 1)
    return std::unexpected("the address must be a numeric loopback address or localhost");
  // A bracketed address must also be ::1 itself, in that spelling or another with the same binary
  // form.
  if (!api::isLoopbackHost(out.address) || (out.v6 && out.address != "::1" && std::memcmp(bytes, "\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\1", 16) != 0))
    return std::unexpected("only a loopback address may be listened on (127.0.0.0/8, ::1 or localhost)");
  return out;
}

// Puts back the brackets that readListenAddress removed. The port is passed separately because the
// one in the address may be 0, which stands for a free port still to be chosen.
std::string endpointURL(const ListenAddress& address, unsigned port) {
  const std::string host = address.v6 ? "[" + address.address + "]" : address.address;
  return "http://" + host + ":" + std::to_string(port) + std::string(kEndpointPath);
}

std::string defaultTokenFile() {
  const std::string folder = base::userFolder("XDG_STATE_HOME", ".local/state");
  return folder.empty() ? std::string() : folder + "/http-token";
}

Result<std::string> loadOrCreateToken(const std::string& path) {
  if (path.empty()) return failPlain("the token file: give --token-file PATH (neither XDG_STATE_HOME nor HOME is set)");
  base::Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  // Only a missing file leads to a new token. Any other failure to open, including a symbolic link
  // refused by O_NOFOLLOW, is reported below and nothing is created.
  if (fd.get() < 0 && errno == ENOENT) {
    Result<std::string> token = base::randomHex(32);
    if (!token) return std::unexpected(token.error().wrap("make a token"));
    // A path with no slash, or with its only slash at the front, has no folder to make.
    if (std::size_t slash = path.rfind('/'); slash != std::string::npos && slash > 0)
      if (auto made = base::makeFolder(path.substr(0, slash)); !made) return std::unexpected(made.error());
    // O_EXCL: a file that appeared meanwhile, or a link, is never written through.
    base::Fd fresh(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (fresh.get() < 0) return systemFailure("write the token file " + path);
    const std::string line = *token + "\n";
    if (write(fresh.get(), line.data(), line.size()) != static_cast<ssize_t>(line.size()))
      return systemFailure("write the token file " + path);
    return *token;
  }
  if (fd.get() < 0) return systemFailure("read the token file " + path);
  struct stat st{};
  if (fstat(fd.get(), &st) != 0) return systemFailure("read the token file " + path);
  if (!S_ISREG(st.st_mode)) return failPlain("the token file " + path + " is not a regular file");
  if (st.st_uid != geteuid()) return failPlain("the token file " + path + " belongs to another user");
  // Any permission bit for group or others is enough to refuse: 0640 fails, while 0600 and 0400
  // pass.
  if ((st.st_mode & 077) != 0)
    return failPlain("the token file " + path + " may be read by others: make it the user's alone (chmod 600)");
  std::string text = base::readSmallFile(path, kLongestToken + 2);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  if (text.empty() || text.size() > kLongestToken) return failPlain("the token file " + path + " holds no token");
  // Spaces and control characters are refused inside the token too, so two words on one line do
  // not count as a token.
  for (char c : text)
    if (c <= ' ' || c > '~') return failPlain("the token file " + path + " holds no token (a token is one word of visible ASCII)");
  return text;
}

bool carriesToken(std::string_view authorization, std::string_view token) {
  constexpr std::string_view kScheme = "bearer ";
  if (authorization.size() < kScheme.size() || !base::equalsIgnoringCase(authorization.substr(0, kScheme.size()), kScheme))
    return false;
  std::string_view given = authorization.substr(kScheme.size());
  while (!given.empty() && given.front() == ' ') given.remove_prefix(1);
  while (!given.empty() && given.back() == ' ') given.remove_suffix(1);
  // Every byte of the longer is looked at, whatever differs first.
  unsigned char differs = given.size() != token.size();
  // A missing byte counts as 0, so a given token with extra zero bytes would match here; the
  // length difference already noted in differs prevents that. Differences are only added, never
  // cleared.
  for (std::size_t i = 0; i < std::max(given.size(), token.size()); ++i)
    differs |= static_cast<unsigned char>((i < given.size() ? given[i] : 0) ^ (i < token.size() ? token[i] : 0));
  // An empty expected token matches nothing, otherwise an empty bearer value would be let in.
  return differs == 0 && !token.empty();
}

bool hostAllowed(std::string_view host, unsigned port) {
  return !host.empty() && host.find_first_of("/?#@") == std::string_view::npos &&
         loopbackEndpoint("http://" + std::string(host) + "/", port);
}

bool originAllowed(std::string_view origin, unsigned port) { return loopbackEndpoint(origin, port); }

std::optional<std::string> decodedHeaderValue(std::string_view value) {
  constexpr std::string_view kOpen = "=?base64?", kClose = "?=";
  // The length test covers markers that overlap: "=?base64?=" starts and ends correctly but shares
  // one question mark, and the subtraction below would wrap around. Such a value is returned
  // unchanged, like any other without the sentinel.
  if (value.size() < kOpen.size() + kClose.size() || !value.starts_with(kOpen) || !value.ends_with(kClose))
    return std::string(value);
  std::string_view encoded = value.substr(kOpen.size(), value.size() - kOpen.size() - kClose.size());
  if (encoded.size() % 4 != 0) return std::nullopt;
  std::string out(boost::beast::detail::base64::decoded_size(encoded.size()), '\0');
  auto [written, read] = boost::beast::detail::base64::decode(out.data(), encoded.data(), encoded.size());
  if (read != encoded.size()) return std::nullopt;
  out.resize(written);
  return out;
}

}  // namespace tablora::mcp
