#pragma once
// The service API client: one request per call, the raw body of a 2xx answer or an Error.

#include "api/device_auth.hpp"
#include "api/origin.hpp"
#include "base/cancel.hpp"
#include "base/failure.hpp"
#include "json/value.hpp"

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tablora::api {

using Headers = std::vector<std::pair<std::string, std::string>>;

// At most this many bytes of an answer are read; the rest is dropped without failing.
inline constexpr std::size_t kMaxBodyBytes = 8 * 1024 * 1024;

// One exchange of a request: where it goes, how, and what goes along.
struct Hop {
  std::string url;
  std::string method;
  bool withBody = false;   // the request body is sent
  bool withToken = false;  // the bearer token is sent
  int redirects = 0;       // redirects followed before this hop
};

// What one exchange answered: the status, its line as received, the Location header as
// received (empty when none) and the body up to the cap.
struct Answer {
  int status = 0;
  std::string statusLine;
  std::string location;
  std::string retryAfter;  // the Retry-After header as received, empty when none
  std::string body;
};

// Decides what follows an answer to `hop`, for a request to `origin`: nothing when the
// answer is final, the next hop of a redirect, or the failure text of a refused one
// (too many redirects; a Location that is no URI reference, or names no host a request
// can go to; a target that gives up https; a body bound for another origin).
// 301 and 302 turn a POST into a GET and 303 anything but GET and HEAD, dropping the
// body; 307 and 308 repeat the request. The token stays with the origin.
std::expected<std::optional<Hop>, std::string> nextHop(const Endpoint& origin, const Answer& answer, const Hop& hop);

class Client {
 public:
  // `origin` has passed the origin check; trailing "/" are removed. Touches no network
  // and does not load the transport: that waits for the first request.
  explicit Client(std::string_view origin);
  // A client for one piece of work, sharing `shared`'s origin and kept connections, whose
  // requests `cancel` ends at once: a request under way fails, its connection closed and
  // never used again, and no later one starts.
  Client(const Client& shared, const base::Cancel& cancel);
  ~Client();

  // Loads the transport the origin needs and makes its TLS context and trust store ahead
  // of the first request (a long-lived process, while its client starts); failures are
  // left for that request to meet.
  void prepare();

  // Sends one request with the bearer token (none when empty) and answers the raw body
  // of a 2xx answer. A non-2xx answer becomes an Error; a transport failure is plain text.
  Result<std::string> Authorized(std::string_view method, std::string_view path, const json::Value* body,
                                 std::string_view token, const Headers& extra = {});

  // The three calls that need no access token. Each answers the envelope's data, or the
  // service's Error (from a non-2xx answer or an envelope error in a 2xx one), or a plain
  // failure for a transport problem or a body that is not the expected envelope.
  Result<DeviceAuthorization> StartDeviceAuthorization(std::string_view deviceName);
  Result<Tokens> PollDeviceAuthorization(std::string_view deviceCode);
  Result<Tokens> Refresh(std::string_view refreshToken);

  const std::string BaseURL;
  // What ends this client's requests, when it has one.
  const base::Cancel* cancel() const { return cancel_; }


 private:
  struct Prepared;
  using Deadline = std::chrono::steady_clock::time_point;

  Result<std::string> request(std::string_view method, std::string_view path, const json::Value* body,
                              std::string_view token, const Headers& extra);
  Result<Prepared> build(std::string_view method, std::string_view path, const json::Value* body,
                         std::string_view token, const Headers& extra) const;
  Result<Answer> perform(const Prepared& request, Deadline deadline);
  static Result<std::string> finish(Answer answer);

  // The transports this client loaded, which only client.cpp knows: a connection is kept
  // between requests (a refresh, then the command's own call; in a long-lived process,
  // the calls of many commands, several at once) only while its transport lives, so
  // Client keeps them, each idle one with its connection, for its lifetime.
  struct Transports;
  std::shared_ptr<Transports> transports_;
  const base::Cancel* cancel_ = nullptr;
};

}  // namespace tablora::api
