// The sandbox's endpoints. Answers are envelopes {"version":1,"data":…,"error":null}, and
// failures {"version":1,"data":null,"error":{code,message,retryable,details}} with a
// fitting status. Device sign-in follows RFC 8628; refresh tokens rotate on every use and
// a spent one revokes its session, while an access token works until its own expiry, as
// a bearer token does, though a refresh issued the next; joins go through a one-time
// confirmation; leaves replay by idempotency key.
#include "service.hpp"

#include "api/device_auth.hpp"
#include "base/ascii.hpp"
#include "base/hex.hpp"
#include "base/random.hpp"
#include "base/time.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "seed.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace tablora::sandbox {
namespace {

using json::Array;
using json::Object;
using json::Value;


// A stand-in service: without random bytes from the kernel it cannot go on.
std::string randomHex(std::size_t bytes) {
  auto hex = base::randomHex(bytes);
  if (!hex) std::abort();
  return *hex;
}

// Short codes a person can type: letters that are hard to confuse, as XXXX-XXXX.
std::string userCode() {
  static constexpr char letters[] = "BCDFGHJKLMNPQRSTVWXZ";
  const std::string hex = randomHex(8);
  std::string code;
  for (int i = 0; i < 8; ++i) {
    if (i == 4) code += '-';
    code += letters[(base::hexDigitValue(hex[2 * i]) * 16 + base::hexDigitValue(hex[2 * i + 1])) % 20];
  }
  return code;
}

void send(httplib::Response& res, int status, const Value& envelope) {
  res.status = status;
  res.set_content(*json::toText(envelope), "application/json");
}

void ok(httplib::Response& res, Value data, int status = 200) {
  send(res, status, Object{{"version", 1}, {"data", std::move(data)}, {"error", nullptr}});
}

void fail(httplib::Response& res, int status, const std::string& code, const std::string& message,
          bool retryable = false, Value details = nullptr) {
  send(res, status,
       Object{{"version", 1},
              {"data", nullptr},
              {"error", Object{{"code", code}, {"message", message}, {"retryable", retryable}, {"details", std::move(details)}}}});
}

// The request body as a JSON object, or a 400 answer.
std::optional<Object> bodyObject(const httplib::Request& req, httplib::Response& res) {
  auto v = json::parse(req.body);
  if (!v || v->object() == nullptr) {
    fail(res, 400, "invalid_request", "the body must be a JSON object");
    return std::nullopt;
  }
  return *v->object();
}

std::string lower(std::string_view s) { return base::lowered(s); }

// Days since 1970-01-01 for a YYYY-MM-DD date.
std::optional<std::int64_t> dayNumber(const std::string& date) {
  if (date.size() != 10) return std::nullopt;
  auto t = base::parseRFC3339(date + "T00:00:00Z");
  if (!t) return std::nullopt;
  return t->seconds / 86400;
}

std::string dateOf(std::int64_t day) {
  time_t secs = static_cast<time_t>(day * 86400);
  tm utc{};
  gmtime_r(&secs, &utc);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &utc);
  return buf;
}

std::int64_t today() { return base::now().seconds / 86400; }

std::string hhmm(std::int64_t h, std::int64_t m) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02lld:%02lld", static_cast<long long>(h), static_cast<long long>(m));
  return buf;
}

const Venue* findVenue(std::int64_t id) {
  for (const Venue& v : seedVenues())
    if (v.id == id) return &v;
  return nullptr;
}

Value venueJSON(const Venue& v) {
  return Object{{"id", v.id},         {"name", v.name},   {"cuisine", v.cuisine}, {"neighborhood", v.neighborhood},
                {"city", v.city},     {"state", v.state}, {"market", v.market},   {"price", v.price},
                {"rating", v.rating}, {"booking_platform", v.platform}};
}

std::string htmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string page(const std::string& title, const std::string& body) {
  return "<!doctype html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
         "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n<title>" + title +
         "</title>\n<style>body{font-family:sans-serif;max-width:32rem;margin:3rem auto;padding:0 1rem;line-height:1.5}"
         "#user-code{font-size:2rem;letter-spacing:.2rem;font-family:monospace}"
         "button{font-size:1.1rem;padding:.5rem 1.5rem;margin-right:1rem}</style>\n</head>\n<body>\n<main>\n" + body +
         "</main>\n</body>\n</html>\n";
}

bool hasScope(const std::vector<std::string>& scopes, const std::string& scope) {
  return std::ranges::find(scopes, scope) != scopes.end();
}

}  // namespace

Service::Service(Options options) : options_(std::move(options)) {
  // A long list to watch: one entry a day at the first restaurant, from 2027 on.
  for (std::int64_t i = 0; i < options_.queueEntries; ++i) {
    const std::int64_t day = *dayNumber("2027-01-01") + i;
    Entry e{.id = nextEntryId_++, .venueId = 101, .partySize = 2, .priority = 0, .date = dateOf(day), .start = "18:00",
            .end = "20:00", .autoCancel = false, .allowSameDay = true};
    e.joined = Clock::now();
    entries_.push_back(std::move(e));
  }
}

void Service::route(httplib::Server& server, std::string origin) {
  origin_ = std::move(origin);
  auto bind = [this](void (Service::*handler)(const httplib::Request&, httplib::Response&)) {
    return [this, handler](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex_);
      ++requests_;
      if (req.path.starts_with("/api/")) ++apiRequests_;
      peers_.insert(req.remote_addr + ":" + std::to_string(req.remote_port));
      if (req.path.starts_with("/api/") && rateLimited(res)) return;
      bookDue();
      (this->*handler)(req, res);
    };
  };
  server.Post("/api/cli/auth/device/code/", bind(&Service::deviceCode));
  server.Post("/api/cli/auth/device/token/", bind(&Service::deviceToken));
  server.Post("/api/cli/auth/refresh/", bind(&Service::refresh));
  server.Post("/api/cli/auth/logout/", bind(&Service::logout));
  server.Get("/api/cli/account/", bind(&Service::account));
  server.Get("/api/venues/", bind(&Service::searchVenues));
  server.Get(R"(/api/venues/([^/]+)/calendar/)", bind(&Service::calendar));
  server.Get("/api/venues/queue/status/", bind(&Service::queueStatus));
  server.Post("/api/cli/queues/join/preview/", bind(&Service::joinPreview));
  server.Post("/api/cli/queues/join/execute/", bind(&Service::joinExecute));
  server.Post("/api/cli/queues/leave/", bind(&Service::leave));
  server.Get("/device", bind(&Service::devicePage));
  server.Post("/device", bind(&Service::deviceDecision));
  server.Get("/_sandbox/stats", bind(&Service::stats));
  server.Post(R"(/_sandbox/queues/(\d+)/(book|expire))", bind(&Service::changeEntry));
  server.Post("/_sandbox/storm", bind(&Service::storm));
}

void Service::book(Entry& e) {
  e.status = "booked";
  e.confirmationCode = "TB-" + randomHex(4);
  ++queuesVersion_;
}

void Service::bookDue() {
  if (options_.bookAfter < 0) return;
  const auto after = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options_.bookAfter));
  for (Entry& e : entries_)
    if (e.status == "waiting" && Clock::now() >= e.joined + after) book(e);
}

void Service::changeEntry(const httplib::Request& req, httplib::Response& res) {
  const std::int64_t id = std::stoll(req.matches[1]);
  auto e = std::ranges::find_if(entries_, [&](const Entry& x) { return x.id == id; });
  if (e == entries_.end()) return fail(res, 404, "not_found", "no queue entry with ID " + std::to_string(id));
  if (req.matches[2] == "book") {
    // A test may book it as a hostile service would name it.
    if (req.has_param("venue_name")) e->venueName = req.get_param_value("venue_name");
    if (req.has_param("time")) e->time = req.get_param_value("time");
    book(*e);
  } else {
    e->status = "expired";
    ++queuesVersion_;
  }
  ok(res, entryJSON(*e));
}

void Service::storm(const httplib::Request& req, httplib::Response& res) {
  const std::string seconds = req.get_param_value("seconds");
  char* end = nullptr;
  const double s = std::strtod(seconds.c_str(), &end);
  if (seconds.empty() || *end != '\0' || !(s >= 0) || s > 3600) return fail(res, 400, "invalid_request", "seconds=N, at most 3600");
  stormUntil_ = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
  // The wait it asks for: a second unless the test says otherwise.
  stormRetryAfter_ = req.has_param("retry_after") ? req.get_param_value("retry_after") : "1";
  ok(res, Object{{"seconds", s}});
}

bool Service::rateLimited(httplib::Response& res) {
  if (Clock::now() < stormUntil_) {
    res.set_header("Retry-After", stormRetryAfter_);
    fail(res, 429, "rate_limited", "too many requests; try again in " + stormRetryAfter_ + " s", true);
    return true;
  }
  if (options_.rateLimit <= 0) return false;
  auto cutoff = Clock::now() - std::chrono::minutes(1);
  std::erase_if(recentRequests_, [&](Clock::time_point t) { return t < cutoff; });
  if (static_cast<int>(recentRequests_.size()) >= options_.rateLimit) {
    res.set_header("Retry-After", "60");
    fail(res, 429, "rate_limited", "too many requests; try again in a minute", true);
    return true;
  }
  recentRequests_.push_back(Clock::now());
  return false;
}

Service::Session* Service::authorize(const httplib::Request& req, httplib::Response& res, const std::string& scope) {
  std::string header = req.get_header_value("Authorization");
  auto it = header.starts_with("Bearer ") ? accessIndex_.find(header.substr(7)) : accessIndex_.end();
  Session* s = it == accessIndex_.end() ? nullptr : &sessions_[it->second.session];
  if (s == nullptr || s->revoked || Clock::now() >= it->second.expiry) {
    fail(res, 401, "authentication_required", "the access token is missing, expired or revoked");
    return nullptr;
  }
  if (!hasScope(s->scopes, scope)) {
    fail(res, 403, "forbidden", "this session lacks the scope " + scope);
    return nullptr;
  }
  return s;
}

Value Service::tokensFor(const std::string& id) {
  Session& s = sessions_[id];
  std::string access = "at_" + randomHex(24);
  s.refreshToken = "rt_" + randomHex(24);
  accessIndex_[access] = {id, Clock::now() + std::chrono::seconds(options_.tokenTTL)};
  refreshIndex_[s.refreshToken] = id;
  std::string scopes;
  for (const std::string& sc : s.scopes) scopes += (scopes.empty() ? "" : " ") + sc;
  return Object{{"access_token", access},
                {"refresh_token", s.refreshToken},
                {"token_type", "Bearer"},
                {"expires_in", options_.tokenTTL},
                {"scope", scopes}};
}

void Service::deviceCode(const httplib::Request& req, httplib::Response& res) {
  auto body = bodyObject(req, res);
  if (!body) return;
  const Value* name = body->find("device_name");
  const Value* scopes = body->find("scopes");
  if (name == nullptr || name->string() == nullptr || scopes == nullptr || scopes->array() == nullptr)
    return fail(res, 400, "invalid_request", "device_name (string) and scopes (array) are required");
  Device d{.deviceCode = "dc_" + randomHex(24), .userCode = userCode(), .deviceName = name->string()->substr(0, 200)};
  for (const Value& s : *scopes->array()) {
    if (s.string() == nullptr || std::ranges::find(api::kScopes, *s.string()) == std::end(api::kScopes))
      return fail(res, 400, "invalid_scope", "unknown scope");
    d.scopes.push_back(*s.string());
  }
  d.expiry = Clock::now() + std::chrono::seconds(options_.deviceTTL);
  d.interval = options_.interval;
  if (options_.autoApprove) d.state = Device::kApproved;
  ok(res, Object{{"device_code", d.deviceCode},
                 {"user_code", d.userCode},
                 {"verification_uri", origin_ + "/device"},
                 {"verification_uri_complete", origin_ + "/device?user_code=" + d.userCode},
                 {"expires_in", options_.deviceTTL},
                 {"interval", options_.interval}});
  devices_[d.deviceCode] = std::move(d);
}

void Service::deviceToken(const httplib::Request& req, httplib::Response& res) {
  auto body = bodyObject(req, res);
  if (!body) return;
  const Value* code = body->find("device_code");
  auto it = code != nullptr && code->string() ? devices_.find(*code->string()) : devices_.end();
  if (it == devices_.end() || it->second.state == Device::kUsed)
    return fail(res, 400, "invalid_grant", "unknown or used device code");
  Device& d = it->second;
  auto now = Clock::now();
  if (now >= d.expiry) return fail(res, 400, "expired_token", "the device code has expired; sign in again");
  if (d.state == Device::kDenied) return fail(res, 400, "access_denied", "the sign-in was denied");
  bool tooSoon = d.lastPoll != Clock::time_point{} && now - d.lastPoll < std::chrono::seconds(d.interval);
  d.lastPoll = now;
  if (tooSoon) {
    d.interval += 5;
    return fail(res, 400, "slow_down", "polling too fast; wait " + std::to_string(d.interval) + " seconds");
  }
  if (d.state == Device::kPending) return fail(res, 400, "authorization_pending", "waiting for the user to approve");
  d.state = Device::kUsed;
  std::string id = "s_" + randomHex(8);
  sessions_[id].scopes = d.scopes;
  ok(res, tokensFor(id));
}

void Service::refresh(const httplib::Request& req, httplib::Response& res) {
  auto body = bodyObject(req, res);
  if (!body) return;
  const Value* token = body->find("refresh_token");
  auto it = token != nullptr && token->string() ? refreshIndex_.find(*token->string()) : refreshIndex_.end();
  if (it == refreshIndex_.end()) return fail(res, 400, "invalid_grant", "unknown refresh token");
  Session& s = sessions_[it->second];
  if (s.revoked) return fail(res, 400, "invalid_grant", "the session was revoked");
  if (s.refreshToken != *token->string()) {
    // A spent token came back: someone else may hold the session, so end it.
    s.revoked = true;
    return fail(res, 400, "invalid_grant", "refresh token reused; the session was revoked");
  }
  ++refreshes_;
  std::erase_if(accessIndex_, [now = Clock::now()](const auto& entry) { return now >= entry.second.expiry; });
  ok(res, tokensFor(it->second));
}

void Service::logout(const httplib::Request& req, httplib::Response& res) {
  Session* s = authorize(req, res, "account:read");
  if (s == nullptr) return;
  s->revoked = true;
  ok(res, Object{{"revoked", true}});
}

void Service::account(const httplib::Request& req, httplib::Response& res) {
  if (authorize(req, res, "account:read") == nullptr) return;
  Array platforms;
  for (const char* p : {"tablebook", "seatline"})
    platforms.push_back(Object{{"name", p}, {"connected", hasScope(kConnectedPlatforms, p)}});
  ok(res, Object{{"account", Object{{"email", kDemoEmail}, {"name", kDemoName}}},
                 {"subscription", Object{{"plan", "plus"}, {"status", "active"}, {"queue_limit", 10}}},
                 {"platforms", std::move(platforms)}});
}

void Service::searchVenues(const httplib::Request& req, httplib::Response& res) {
  if (authorize(req, res, "venues:read") == nullptr) return;
  if (!options_.searchAnswer.empty()) return res.set_content(options_.searchAnswer, "application/json");
  if (!req.has_param("search")) return fail(res, 400, "invalid_request", "the search parameter is required");
  std::string query = lower(req.get_param_value("search"));
  auto matches = [&](const std::string& param, const std::string& value) {
    return !req.has_param(param.c_str()) || lower(req.get_param_value(param.c_str())) == lower(value);
  };
  Array found;
  for (const Venue& v : seedVenues()) {
    bool text = lower(v.name).find(query) != std::string::npos || lower(v.cuisine).find(query) != std::string::npos ||
                lower(v.neighborhood).find(query) != std::string::npos;
    if (text && matches("city", v.city) && matches("state", v.state) && matches("market", v.market))
      found.push_back(venueJSON(v));
  }
  ok(res, std::move(found));
}

void Service::calendar(const httplib::Request& req, httplib::Response& res) {
  if (authorize(req, res, "venues:read") == nullptr) return;
  std::int64_t id = 0;
  try {
    id = std::stoll(req.matches[1]);
  } catch (...) {
  }
  const Venue* venue = findVenue(id);
  if (venue == nullptr) return fail(res, 404, "not_found", "no venue with ID " + std::string(req.matches[1]));
  std::int64_t first = today(), last = today() + 13;
  for (auto [param, day] : {std::pair<const char*, std::int64_t*>{"start_date", &first}, {"end_date", &last}}) {
    if (!req.has_param(param)) continue;
    auto d = dayNumber(req.get_param_value(param));
    if (!d) return fail(res, 400, "invalid_request", std::string(param) + " must be an ISO date (YYYY-MM-DD)");
    *day = *d;
  }
  if (last < first) return fail(res, 400, "invalid_request", "end_date is before start_date");
  if (last - first > 60) return fail(res, 400, "invalid_request", "a calendar covers at most 61 days");
  Array days;
  for (std::int64_t day = first; day <= last; ++day) {
    Array slots;
    for (int half = 34; half <= 44; ++half) {
      // Availability that looks random but is the same on every run.
      std::uint64_t h = static_cast<std::uint64_t>(venue->id * 7919 + day * 104729 + half * 31);
      if ((h ^ (h >> 7)) % 3 == 0) continue;
      slots.push_back(Object{{"time", hhmm(half / 2, half % 2 * 30)}, {"max_party_size", static_cast<std::int64_t>(2 + h % 7)}});
    }
    std::string status = slots.empty() ? "sold_out" : "available";
    days.push_back(Object{{"date", dateOf(day)}, {"status", status}, {"slots", std::move(slots)}});
  }
  ok(res, Object{{"venue", venueJSON(*venue)}, {"days", std::move(days)}});
}

Value Service::entryJSON(const Entry& e, bool withId) const {
  const Venue* v = findVenue(e.venueId);
  Object o{{"venue_id", e.venueId},
                {"venue_name", e.venueName ? *e.venueName : v != nullptr ? v->name : ""},
                {"date", e.date},
                {"start", e.start},
                {"end", e.end},
                {"party_size", e.partySize},
                {"priority", e.priority},
                {"auto_cancel", e.autoCancel},
                {"allow_same_day", e.allowSameDay}};
  if (withId) {
    o.set("id", e.id);
    o.set("status", e.status);
  }
  if (e.status == "booked")
    o.set("reservation", Object{{"date", e.date},
                                {"time", e.time ? *e.time : e.start},
                                {"party_size", e.partySize},
                                {"confirmation_code", e.confirmationCode}});
  return o;
}

void Service::queueStatus(const httplib::Request& req, httplib::Response& res) {
  if (authorize(req, res, "queues:read") == nullptr) return;
  ++statusReads_;
  Array list;
  for (const Entry& e : entries_) list.push_back(entryJSON(e));
  ok(res, std::move(list));
}

void Service::joinPreview(const httplib::Request& req, httplib::Response& res) {
  if (authorize(req, res, "queues:write") == nullptr) return;
  auto body = bodyObject(req, res);
  if (!body) return;
  auto integer = [&](const char* key) -> std::optional<std::int64_t> {
    const Value* v = body->find(key);
    return v != nullptr && v->integer() ? std::optional(*v->integer()) : std::nullopt;
  };
  auto boolean = [&](const char* key) -> std::optional<bool> {
    const Value* v = body->find(key);
    return v != nullptr && v->boolean() ? std::optional(*v->boolean()) : std::nullopt;
  };
  auto venueId = integer("venue_id"), partySize = integer("party_size"), priority = integer("priority");
  auto sh = integer("start_hour"), sm = integer("start_minute"), eh = integer("end_hour"), em = integer("end_minute");
  auto autoCancel = boolean("auto_cancel"), sameDay = boolean("allow_same_day");
  const Value* dates = body->find("dates");
  if (!venueId || !partySize || !priority || !sh || !sm || !eh || !em || !autoCancel || !sameDay || dates == nullptr ||
      dates->array() == nullptr)
    return fail(res, 400, "invalid_request", "the preview needs all ten members with their JSON types");
  const Venue* venue = findVenue(*venueId);
  if (venue == nullptr) return fail(res, 404, "not_found", "no venue with ID " + std::to_string(*venueId));
  auto validTime = [](std::int64_t h, std::int64_t m) { return h >= 0 && h <= 23 && (m == 0 || m == 30); };
  if (!validTime(*sh, *sm) || !validTime(*eh, *em) || *sh * 60 + *sm >= *eh * 60 + *em)
    return fail(res, 400, "invalid_request", "the time window must run forward within one day, on the half hour");
  if (*partySize < 1 || *partySize > 20) return fail(res, 400, "invalid_request", "party_size must be between 1 and 20");
  if (*priority < 0) return fail(res, 400, "invalid_request", "priority must not be negative");
  if (dates->array()->empty()) return fail(res, 400, "invalid_request", "at least one date is required");
  std::vector<Entry> entries;
  for (const Value& d : *dates->array()) {
    std::optional<std::int64_t> day = d.string() ? dayNumber(*d.string()) : std::nullopt;
    if (!day) return fail(res, 400, "invalid_request", "dates must be ISO dates (YYYY-MM-DD)");
    if (*day < today()) return fail(res, 400, "invalid_request", *d.string() + " is in the past");
    if (*day == today() && !*sameDay) return fail(res, 400, "invalid_request", *d.string() + " is today and same-day booking is off");
    entries.push_back({0, *venueId, *partySize, *priority, *d.string(), hhmm(*sh, *sm), hhmm(*eh, *em), *autoCancel, *sameDay});
  }
  if (!hasScope(kConnectedPlatforms, venue->platform))
    return fail(res, 403, "platform_account_required",
                venue->name + " books through " + venue->platform + "; connect a " + venue->platform + " account first",
                false, Object{{"platform", venue->platform}});
  std::string token = "ct_" + randomHex(16);
  Array would;
  for (const Entry& e : entries) would.push_back(entryJSON(e, false));
  Clock::time_point expiry = Clock::now() + std::chrono::seconds(options_.confirmationTTL);
  confirmations_[token] = Confirmation{std::move(entries), expiry, queuesVersion_};
  ok(res, Object{{"venue", venueJSON(*venue)},
                 {"would_join", std::move(would)},
                 {"may_auto_book", true},
                 {"confirmation_token", token},
                 {"expires_in", options_.confirmationTTL}});
}

void Service::joinExecute(const httplib::Request& req, httplib::Response& res) {
  if (authorize(req, res, "queues:write") == nullptr) return;
  auto body = bodyObject(req, res);
  if (!body) return;
  const Value* token = body->find("confirmation_token");
  auto it = token != nullptr && token->string() ? confirmations_.find(*token->string()) : confirmations_.end();
  if (it == confirmations_.end() || it->second.used)
    return fail(res, 400, "confirmation_required", "unknown or used confirmation token; run the preview again");
  Confirmation& c = it->second;
  if (Clock::now() >= c.expiry) return fail(res, 410, "confirmation_expired", "the confirmation token expired; preview again");
  if (c.queuesVersion != queuesVersion_)
    return fail(res, 409, "confirmation_stale", "your queues changed since the preview; preview again");
  c.used = true;
  Array joined;
  for (Entry e : c.entries) {
    e.id = nextEntryId_++;
    e.joined = Clock::now();
    entries_.push_back(e);
    joined.push_back(entryJSON(e));
  }
  ++queuesVersion_;
  ok(res, Object{{"joined", std::move(joined)}}, 201);
}

void Service::leave(const httplib::Request& req, httplib::Response& res) {
  if (authorize(req, res, "queues:write") == nullptr) return;
  std::string key = req.get_header_value("Idempotency-Key");
  if (key.empty()) return fail(res, 400, "invalid_request", "the Idempotency-Key header is required");
  auto canonical = json::parse(req.body);
  std::string body = canonical ? *json::toText(*canonical) : req.body;
  if (auto it = replays_.find(key); it != replays_.end()) {
    if (it->second.body != body)
      return fail(res, 409, "idempotency_conflict", "this Idempotency-Key was used with another request");
    res.status = it->second.status;
    res.set_content(it->second.answer, "application/json");
    return;
  }
  auto object = bodyObject(req, res);
  if (!object) return;
  const Value* ids = object->find("queue_entry_ids");
  if (ids == nullptr || ids->array() == nullptr || ids->array()->empty())
    return fail(res, 400, "invalid_request", "queue_entry_ids must be a non-empty array of integers");
  std::set<std::int64_t> wanted;
  for (const Value& v : *ids->array()) {
    if (v.integer() == nullptr) return fail(res, 400, "invalid_request", "queue_entry_ids must hold integers");
    wanted.insert(*v.integer());
  }
  for (std::int64_t id : wanted)
    if (std::ranges::none_of(entries_, [&](const Entry& e) { return e.id == id; }))
      return fail(res, 404, "not_found", "no active queue entry with ID " + std::to_string(id));
  std::erase_if(entries_, [&](const Entry& e) { return wanted.count(e.id) != 0; });
  ++queuesVersion_;
  Array left;
  for (std::int64_t id : wanted) left.push_back(id);
  ok(res, Object{{"left", std::move(left)}});
  replays_[key] = Replay{body, res.status, res.body};
}

namespace {

// The code as a person may type it: in any case, without its dash or with spaces, is the
// code issued as XXXX-XXXX.
std::string typedCode(std::string_view typed) {
  std::string code;
  for (char c : typed) {
    c = base::toUpper(c);
    if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) code += c;
  }
  if (code.size() == 8) code.insert(4, "-");
  return code;
}

}  // namespace

void Service::devicePage(const httplib::Request& req, httplib::Response& res) {
  const std::string code = typedCode(req.get_param_value("user_code"));
  const Device* device = nullptr;
  for (const auto& [_, d] : devices_)
    if (d.userCode == code && d.state == Device::kPending && Clock::now() < d.expiry) device = &d;
  if (device == nullptr) {
    std::string note = code.empty() ? "" : "<p role=\"alert\">That code is unknown or has expired.</p>\n";
    res.set_content(page("Sign in to Tablora",
                         "<h1>Sign in to Tablora</h1>\n" + note +
                             "<form method=\"get\" action=\"/device\">\n<label for=\"user_code\">Enter the code shown in "
                             "your terminal</label>\n<input id=\"user_code\" name=\"user_code\" autocomplete=\"off\" "
                             "placeholder=\"XXXX-XXXX\" aria-describedby=\"user_code_hint\" autofocus>\n"
                             "<p id=\"user_code_hint\">Capitals, the dash and spaces do not matter: abcd efgh is ABCD-EFGH.</p>\n"
                             "<button type=\"submit\">Continue</button>\n</form>\n"),
                    "text/html; charset=utf-8");
    return;
  }
  res.set_content(
      page("Approve Tablora CLI",
           "<h1>Approve Tablora CLI</h1>\n<p>A device named <strong>" + htmlEscape(device->deviceName) +
               "</strong> asks to use your Tablora account <strong>" + std::string(kDemoEmail) +
               "</strong>.</p>\n<p>Check that this code matches the one in your terminal:</p>\n<p id=\"user-code\">" +
               htmlEscape(device->userCode) +
               "</p>\n<form method=\"post\" action=\"/device\">\n<input type=\"hidden\" name=\"user_code\" value=\"" +
               htmlEscape(device->userCode) +
               "\">\n<button type=\"submit\" name=\"action\" value=\"approve\">Approve</button>\n"
               "<button type=\"submit\" name=\"action\" value=\"deny\">Deny</button>\n</form>\n"),
      "text/html; charset=utf-8");
}

void Service::deviceDecision(const httplib::Request& req, httplib::Response& res) {
  const std::string code = typedCode(req.get_param_value("user_code")), action = req.get_param_value("action");
  for (auto& [_, d] : devices_) {
    if (d.userCode != code || d.state != Device::kPending || Clock::now() >= d.expiry) continue;
    bool approve = action == "approve";
    d.state = approve ? Device::kApproved : Device::kDenied;
    res.set_content(page(approve ? "Device approved" : "Sign-in denied",
                         approve ? "<h1>Device approved</h1>\n<p>You can return to your terminal.</p>\n"
                                 : "<h1>Sign-in denied</h1>\n<p>The device was not signed in.</p>\n"),
                    "text/html; charset=utf-8");
    return;
  }
  res.status = 400;
  res.set_content(page("Sign in to Tablora", "<h1>That code is unknown or has expired</h1>\n"), "text/html; charset=utf-8");
}

void Service::stats(const httplib::Request&, httplib::Response& res) {
  auto connections = static_cast<std::int64_t>(peers_.size());
  ok(res, Object{{"connections", connections},
                 {"tls_handshakes", options_.tls ? connections : 0},
                 {"refreshes", refreshes_},
                 {"requests", requests_},
                 {"api_requests", apiRequests_},
                 {"status_reads", statusReads_}});
}

}  // namespace tablora::sandbox
