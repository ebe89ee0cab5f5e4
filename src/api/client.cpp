// The request layer: a request is built once, then each hop (the first exchange and each
// redirect followed) goes through the transport, loaded when first needed, and nextHop
// decides what an answer leads to.
#include "api/client.hpp"

#include "api/envelope.hpp"
#include "api/proxy.hpp"
#include "api/status.hpp"
#include "base/ascii.hpp"
#include "base/memory.hpp"
#include "base/program_dir.hpp"
#include "base/shared_library.hpp"
#include "base/url.hpp"
#include "json/writer.hpp"
#include "transport/transport.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <type_traits>
#include <vector>

namespace tablora::api {
namespace {

// The transport's functions, resolved in one of its two builds.
struct TransportFunctions {
  decltype(&::tablora_transport_new) make = nullptr;
  decltype(&::tablora_transport_free) release = nullptr;
  decltype(&::tablora_transport_exchange) exchange = nullptr;
  decltype(&::tablora_transport_cancel) cancel = nullptr;
  decltype(&::tablora_transport_prepare) prepare = nullptr;
};

// The transports lie beside the program in the build tree, and in their own folder of
// the library directory once installed.
std::string transportPath(const char* fileName) {
  std::filesystem::path dir = base::programDirectory().value_or(".");
  std::filesystem::path beside = dir / fileName;
  std::error_code ec;
  if (std::filesystem::exists(beside, ec)) return beside.string();
  return (dir / TABLORA_TRANSPORT_DIR / fileName).lexically_normal().string();
}

// One build of the transport: with TLS, or the plain one that spares http the loading
// of the TLS library.
template <bool Tls>
struct TransportBuild {
  static inline TransportFunctions functions;

  static const char* resolve(void* handle) {
    auto find = [handle](auto& pointer, const char* name) {
      pointer = reinterpret_cast<std::remove_reference_t<decltype(pointer)>>(dlsym(handle, name));
      return pointer != nullptr;
    };
    if (!find(functions.make, "tablora_transport_new")) return "tablora_transport_new";
    if (!find(functions.release, "tablora_transport_free")) return "tablora_transport_free";
    if (!find(functions.exchange, "tablora_transport_exchange")) return "tablora_transport_exchange";
    if (!find(functions.cancel, "tablora_transport_cancel")) return "tablora_transport_cancel";
    if (!find(functions.prepare, "tablora_transport_prepare")) return "tablora_transport_prepare";
    return nullptr;
  }
  static base::SharedLibrary& library() {
    static const std::string path = transportPath(Tls ? "libtablora-transport.so" : "libtablora-transport-plain.so");
    static base::SharedLibrary library(path.c_str(), resolve);
    return library;
  }
};

constexpr auto kTimeout = std::chrono::seconds(30);
constexpr int kMaxRedirects = 10;
// Idle transports kept with their connections, of each build: as many as requests that
// may run at once in the longest-lived process.
constexpr std::size_t kMaxIdle = 16;

// "timed out after 30 s", or in milliseconds when the limit is no whole number of seconds.
std::string timedOut(std::chrono::milliseconds limit) {
  if (limit.count() > 0 && limit.count() % 1000 == 0) return "timed out after " + std::to_string(limit.count() / 1000) + " s";
  return "timed out after " + std::to_string(limit.count()) + " ms";
}

// What one exchange delivers: the status, its line, the Location header, and the body up
// to the cap.
struct Collected {
  Answer answer;
  bool capped = false;

  static void onStatus(void* user, int code, const char* line, std::size_t size) {
    auto* c = static_cast<Collected*>(user);
    c->answer.status = code;
    c->answer.statusLine.assign(line, size);
  }
  static void onHeader(void* user, const char* name, std::size_t nameSize, const char* value, std::size_t valueSize) {
    auto* c = static_cast<Collected*>(user);
    std::string_view field(name, nameSize);
    if (base::equalsIgnoringCase(field, "location")) {
      c->answer.location.assign(value, valueSize);
    } else if (base::equalsIgnoringCase(field, "retry-after")) {
      // Any number of seconds worth honouring is short; a longer value says nothing.
      if (valueSize <= 32) c->answer.retryAfter.assign(value, valueSize);
    } else if (base::equalsIgnoringCase(field, "content-length")) {
      // Room for the whole body at once, up to the cap, instead of growing it piece by piece.
      std::size_t length = 0;
      std::from_chars(value, value + valueSize, length);
      c->answer.body.reserve(std::min(length, kMaxBodyBytes));
      base::adviseHugePages(c->answer.body.data(), c->answer.body.capacity());
    }
  }
  static int onBody(void* user, const char* data, std::size_t size) {
    auto* c = static_cast<Collected*>(user);
    std::size_t room = kMaxBodyBytes - c->answer.body.size();
    c->answer.body.append(data, std::min(size, room));
    // Keep what fits; the rest of the body is never read.
    c->capped = size >= room;
    return c->capped ? 0 : 1;
  }
};

// "content-type" → "Content-Type".
std::string canonicalHeaderName(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    c = upper ? base::toUpper(c) : base::toLower(c);
    upper = c == '-';
  }
  return out;
}

class HeaderSet {
 public:
  void set(std::string_view name, std::string value) {
    std::string canonical = canonicalHeaderName(name);
    for (auto& [n, v] : headers_)
      if (n == canonical) {
        v = std::move(value);
        return;
      }
    headers_.emplace_back(std::move(canonical), std::move(value));
  }
  void remove(std::string_view name) { std::erase_if(headers_, [&](const auto& h) { return h.first == name; }); }

  // A value with a line break or NUL would smuggle a header of its own.
  Result<void> check() const {
    for (const auto& [name, value] : headers_)
      if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
        return failPlain("invalid header value for " + name);
    return {};
  }

  // "Name: value\r\n" lines, as the transport takes them.
  std::string lines() const {
    std::string out;
    for (const auto& [name, value] : headers_) out += name + ": " + value + "\r\n";
    return out;
  }

 private:
  std::vector<std::pair<std::string, std::string>> headers_;
};

bool isRedirect(int status) { return status == 301 || status == 302 || status == 303 || status == 307 || status == 308; }

// The owner of a transport's connection cache, released through its loaded library.
struct TransportRelease {
  void (*release)(tablora_transport*) = nullptr;
  void operator()(tablora_transport* t) const { release(t); }
};
using TransportPtr = std::unique_ptr<tablora_transport, TransportRelease>;

// A transport lent to one request, and its build's functions.
struct Lent {
  TransportPtr transport;
  const TransportFunctions* functions;
};

}  // namespace

struct Client::Transports {
  std::mutex mutex;
  std::vector<TransportPtr> idle[2];  // of the plain build, of the TLS build

  // An idle transport of the build (loaded on first use), the last one given back first,
  // whose connection is the likeliest to be open still; or a new one.
  Result<Lent> take(bool withTls);
  void giveBack(bool withTls, TransportPtr transport);
};

// A request as built once: its current hop, body and headers, and the origin it is for.
struct Client::Prepared {
  Endpoint origin;
  Hop hop;
  std::string payload;
  HeaderSet headers;
};

std::expected<std::optional<Hop>, std::string> nextHop(const Endpoint& origin, const Answer& answer, const Hop& hop) {
  if (!isRedirect(answer.status) || answer.location.empty()) return std::nullopt;
  const std::string failing = hop.method + " " + hop.url + ": ";
  if (hop.redirects == kMaxRedirects)
    return std::unexpected(failing + "stopped after " + std::to_string(kMaxRedirects) + " redirects");
  // A Location may be relative to the URL it answers.
  std::optional<std::string> url = base::resolveReference(hop.url, answer.location);
  if (!url)
    return std::unexpected(failing + "refusing a redirect to \"" + answer.location +
                           "\": the Location is not a valid URI reference");
  auto target = endpointFor(*url);
  const bool web = target || target.error() != "unsupported protocol scheme";
  if (web && !target) return std::unexpected(failing + "refusing a redirect to \"" + *url + "\": " + target.error());
  if (!web || !mayConnect(*target, origin))
    return std::unexpected(failing + "refusing a redirect to \"" + *url + "\" that would leave HTTPS");
  const bool repeat = answer.status == 307 || answer.status == 308;
  // A body is for the origin: a refresh token, a device code or a confirmation token.
  if (repeat && hop.withBody && *target != origin)
    return std::unexpected(failing + "refusing to send the request body on to \"" + *url + "\", another origin");
  Hop next{*url, hop.method, repeat && hop.withBody, hop.withToken && *target == origin, hop.redirects + 1};
  if ((answer.status == 303 && hop.method != "GET" && hop.method != "HEAD") ||
      ((answer.status == 301 || answer.status == 302) && hop.method == "POST"))
    next.method = "GET";
  return next;
}

Client::Client(std::string_view origin)
    : BaseURL(withoutTrailingSlashes(std::string(origin))), transports_(std::make_shared<Transports>()) {}

Client::Client(const Client& shared, const base::Cancel& cancel)
    : BaseURL(shared.BaseURL), transports_(shared.transports_), cancel_(&cancel) {}

Client::~Client() = default;

Result<Lent> Client::Transports::take(bool withTls) {
  const TransportFunctions& functions = withTls ? TransportBuild<true>::functions : TransportBuild<false>::functions;
  {
    std::lock_guard lock(mutex);
    if (std::vector<TransportPtr>& kept = idle[withTls]; !kept.empty()) {
      TransportPtr t = std::move(kept.back());
      kept.pop_back();
      return Lent{std::move(t), &functions};
    }
  }
  auto loaded = withTls ? TransportBuild<true>::library().load() : TransportBuild<false>::library().load();
  if (!loaded) return failPlain(loaded.error());
  return Lent{TransportPtr(functions.make(), TransportRelease{functions.release}), &functions};
}

void Client::Transports::giveBack(bool withTls, TransportPtr transport) {
  std::lock_guard lock(mutex);
  if (idle[withTls].size() < kMaxIdle) idle[withTls].push_back(std::move(transport));
}

void Client::prepare() {
  auto to = endpointFor(BaseURL);
  if (!to) return;
  const bool tls = to->scheme == "https";
  auto lent = transports_->take(tls);
  if (!lent) return;
  lent->functions->prepare();
  transports_->giveBack(tls, std::move(lent->transport));
}

Result<std::string> Client::Authorized(std::string_view method, std::string_view path, const json::Value* body,
                                       std::string_view token, const Headers& extra) {
  return request(method, path, body, token, extra);
}

Result<std::string> Client::request(std::string_view method, std::string_view path, const json::Value* body,
                                    std::string_view token, const Headers& extra) {
  auto prepared = build(method, path, body, token, extra);
  if (!prepared) return std::unexpected(prepared.error());
  // The limit holds for the whole request: every hop, from name lookup to the last byte.
  const Deadline deadline = std::chrono::steady_clock::now() + kTimeout;
  for (;;) {
    auto answer = perform(*prepared, deadline);
    if (!answer) return std::unexpected(answer.error());
    auto next = nextHop(prepared->origin, *answer, prepared->hop);
    if (!next) return failPlain(std::move(next.error()));
    if (!*next) return finish(std::move(*answer));
    prepared->hop = std::move(**next);
    if (!prepared->hop.withBody) prepared->headers.remove("Content-Type");
    if (!prepared->hop.withToken) prepared->headers.remove("Authorization");
  }
}

Result<Client::Prepared> Client::build(std::string_view method, std::string_view path, const json::Value* body,
                                       std::string_view token, const Headers& extra) const {
  Prepared r;
  if (body != nullptr) {
    auto text = json::toText(*body, {.escapeHTML = true});
    if (!text) return failPlain(text.error());
    r.payload = std::move(*text);
  }
  r.hop = {BaseURL + std::string(path), std::string(method), body != nullptr, !token.empty(), 0};
  if (!base::parseURL(r.hop.url)) return failPlain("parse \"" + r.hop.url + "\": not a valid URL");
  auto origin = endpointFor(BaseURL);
  if (!origin && origin.error() == "unsupported protocol scheme")
    return failPlain("unsupported protocol scheme in \"" + r.hop.url + "\"");
  if (!origin) return failPlain(r.hop.method + " " + r.hop.url + ": " + origin.error());
  r.origin = *origin;

  r.headers.set("Accept", "application/json");
  if (body != nullptr) r.headers.set("Content-Type", "application/json");
  if (!token.empty()) r.headers.set("Authorization", "Bearer " + std::string(token));
  for (const auto& [name, value] : extra) r.headers.set(name, value);
  if (auto checked = r.headers.check(); !checked) return std::unexpected(checked.error());
  return r;
}

Result<Answer> Client::perform(const Prepared& r, Deadline deadline) {
  const Hop& hop = r.hop;
  auto failing = [&](const std::string& why) { return failPlain(hop.method + " " + hop.url + ": " + why); };
  std::optional<base::URLParts> url = base::parseURL(hop.url);
  auto to = endpointFor(hop.url);
  if (!url || !to) return failing(to ? "not a valid URL" : to.error());
  auto proxy = proxyFor(*to);
  if (!proxy) return failing(proxy.error().text());
  if (cancel_ != nullptr && cancel_->cancelled()) return failing("cancelled");
  const bool tls = to->scheme == "https";
  auto lent = transports_->take(tls);
  if (!lent) return std::unexpected(lent.error());

  const std::string target = (url->path.empty() ? "/" : std::string(url->path)) +
                             (url->query ? "?" + std::string(*url->query) : std::string());
  const std::string headers = r.headers.lines();
  tablora_request request{
      .scheme = to->scheme.c_str(),
      .host = to->host.c_str(),
      .port = static_cast<unsigned>(to->port),
      .method = hop.method.c_str(),
      .target = target.c_str(),
      .headers = headers.c_str(),
      .body = hop.withBody ? r.payload.data() : nullptr,
      .body_size = hop.withBody ? r.payload.size() : 0,
      .deadline_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline.time_since_epoch()).count(),
      .proxy_scheme = *proxy ? (*proxy)->scheme.c_str() : nullptr,
      .proxy_host = *proxy ? (*proxy)->host.c_str() : nullptr,
      .proxy_port = *proxy ? static_cast<unsigned>((*proxy)->port) : 0,
      .proxy_user = *proxy && !(*proxy)->user.empty() ? (*proxy)->user.c_str() : nullptr,
      .proxy_password = *proxy && !(*proxy)->user.empty() ? (*proxy)->password.c_str() : nullptr,
  };
  Collected collected;
  tablora_sink sink{&collected, Collected::onStatus, Collected::onHeader, Collected::onBody};
  std::optional<std::string> why;
  {
    tablora_transport* t = lent->transport.get();
    const TransportFunctions* f = lent->functions;
    base::Cancel::Registration stop(cancel_, [t, f] { f->cancel(t); });
    if (const char* failed = f->exchange(t, &request, &sink); failed != nullptr) why = failed;
  }
  // A cancelled transport fails every later exchange: it is dropped, its connection with it.
  if (cancel_ != nullptr && cancel_->cancelled()) return failing("cancelled");
  transports_->giveBack(tls, std::move(lent->transport));
  if (why && !collected.capped)
    return failing(std::chrono::steady_clock::now() >= deadline ? timedOut(kTimeout) : *why);
  return std::move(collected.answer);
}

Result<std::string> Client::finish(Answer answer) {
  if (answer.status >= 200 && answer.status <= 299) return std::move(answer.body);
  Error e = errorFromAnswer(answer.status, answer.statusLine, std::move(answer.body));
  // Delta-seconds only; a date, or anything else, says nothing here.
  std::int64_t seconds = 0;
  auto [end, ec] = std::from_chars(answer.retryAfter.data(), answer.retryAfter.data() + answer.retryAfter.size(), seconds);
  if (!answer.retryAfter.empty() && ec == std::errc() && end == answer.retryAfter.data() + answer.retryAfter.size() &&
      seconds >= 0)
    e.RetryAfter = seconds;
  return failWith(std::move(e));
}

// The three calls that need no access token: the sign-in and the token refresh.
Result<DeviceAuthorization> Client::StartDeviceAuthorization(std::string_view deviceName) {
  json::Array scopes;
  for (std::string_view s : kScopes) scopes.emplace_back(s);
  json::Value body = json::Object{{"device_name", deviceName}, {"scopes", std::move(scopes)}};
  auto answer = request("POST", "/api/cli/auth/device/code/", &body, "", {});
  if (!answer) return std::unexpected(answer.error());
  return decodeDeviceAuthorization(*answer);
}

Result<Tokens> Client::PollDeviceAuthorization(std::string_view deviceCode) {
  json::Value body = json::Object{{"device_code", deviceCode}};
  auto answer = request("POST", "/api/cli/auth/device/token/", &body, "", {});
  if (!answer) return std::unexpected(answer.error());
  return decodeTokens(*answer);
}

Result<Tokens> Client::Refresh(std::string_view refreshToken) {
  json::Value body = json::Object{{"refresh_token", refreshToken}};
  auto answer = request("POST", "/api/cli/auth/refresh/", &body, "", {});
  if (!answer) return std::unexpected(answer.error());
  return decodeTokens(*answer);
}

}  // namespace tablora::api
