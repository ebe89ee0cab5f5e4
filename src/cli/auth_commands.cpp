// auth login|status|logout and account show.
#include "api/origin.hpp"
#include "base/utf8.hpp"
#include "browser/browser.hpp"
#include "cli/command_context.hpp"
#include "cli/sign_in_prompt.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <limits>

namespace tablora {
namespace {

constexpr std::string_view kFallbackDeviceName = "Tablora CLI";
constexpr std::int64_t kSlowDownStep = 5;  // seconds

std::string deviceName() {
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return std::string(kFallbackDeviceName);
  return name;
}

// Monotonic seconds, as a double so that any whole number of seconds the service names
// can be added without overflow.
double monotonicSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Answers whether the wait went undisturbed: a cancelled piece of work stops waiting.
bool sleepSeconds(std::int64_t seconds, const base::Cancel* cancel) {
  if (seconds <= 0) return cancel == nullptr || !cancel->cancelled();
  if (cancel != nullptr) return cancel->sleep(std::chrono::seconds(std::min<std::int64_t>(seconds, 1LL << 40)));
  timespec left{static_cast<time_t>(std::min<std::int64_t>(seconds, std::numeric_limits<time_t>::max())), 0};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
  return true;
}

bool hasCode(const Failure& f, std::string_view code) {
  const Error* e = f.findError();
  return e != nullptr && e->Code == code;
}

// The address comes from the service: hand the opener nothing but a web page, and plain
// http only while developing against a loopback service.
Result<void> openVerificationPage(const std::string& url, const std::string& apiURL) {
  std::optional<api::Endpoint> target = api::endpointOf(url), origin = api::endpointOf(apiURL);
  if (!target || !origin || !api::mayConnect(*target, *origin))
    return failPlain("open browser: refusing to open \"" + url + "\": not an https address");
  return browser::Open(url);
}

}  // namespace

Outcome showAccount(CommandContext& c, const NoArgs&) {
  auto token = c.session().accessToken(c.client);
  if (!token) return std::unexpected(token.error());
  c.token = std::move(*token);
  return c.send("GET", "/api/cli/account/", nullptr);
}

Outcome login(CommandContext& c, const NoArgs&) {
  auto started = c.client.StartDeviceAuthorization(deviceName());
  if (!started) return std::unexpected(started.error());
  const api::DeviceAuthorization& device = *started;
  (void)c.err.write(signInPrompt(device.VerificationURI, device.UserCode));
  if (c.signInShown) c.signInShown(shownSignInCode(device.VerificationURI, device.UserCode));
  if (!c.noBrowser) {
    if (auto opened = openVerificationPage(device.VerificationURIComplete, c.apiURL); !opened)
      (void)c.err.write("Could not open a browser: " + base::escapeControls(opened.error().text()) + "\n");
  }

  const double deadline = monotonicSeconds() + static_cast<double>(device.ExpiresIn);
  std::int64_t interval = device.Interval;
  for (;;) {
    if (monotonicSeconds() >= deadline)
      return failWith(Error{.Code = "authorization_expired", .Message = "device authorization expired"});
    if (!sleepSeconds(interval, c.client.cancel())) return failPlain("cancelled");
    auto tokens = c.client.PollDeviceAuthorization(device.DeviceCode);
    if (tokens) {
      if (auto saved = c.session().saveSignIn(*tokens); !saved) return std::unexpected(saved.error());
      return json::Object{{"authenticated", true}, {"scope", tokens->Scope}};
    }
    if (hasCode(tokens.error(), "authorization_pending")) continue;
    if (!hasCode(tokens.error(), "slow_down")) return std::unexpected(tokens.error());
    if (interval < std::numeric_limits<std::int64_t>::max() - kSlowDownStep) interval += kSlowDownStep;
  }
}

Outcome logout(CommandContext& c, const NoArgs&) {
  // Held until the session is forgotten: no refresh or sign-in of the origin comes between.
  auto held = c.session().hold(c.client);
  if (!held && hasCode(held.error(), "authentication_required"))
    return json::Object{{"authenticated", false}, {"revoked", false}};
  if (!held) return std::unexpected(held.error());
  // The session is forgotten once the service has revoked it, before its answer is read.
  auto body = c.client.Authorized("POST", "/api/cli/auth/logout/", nullptr, held->accessToken);
  if (!body) return std::unexpected(body.error());
  if (auto removed = c.session().forget(*held); !removed) return std::unexpected(removed.error());
  return decodeJSON(std::move(*body));
}

}  // namespace tablora
