#pragma once
// The sandbox service: every endpoint the client calls, with its state in memory and one
// lock around it, so parallel requests see a consistent service.

#include "json/value.hpp"

#include <httplib.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace tablora::sandbox {

struct Options {
  std::int64_t tokenTTL = 3600;        // seconds an access token lives
  std::int64_t deviceTTL = 600;        // seconds a device code lives
  std::int64_t interval = 5;           // seconds between device polls
  std::int64_t confirmationTTL = 300;  // seconds a join confirmation lives
  int rateLimit = 0;                   // API requests per minute; 0 for no limit
  bool autoApprove = false;            // approve every device sign-in at once
  bool tls = false;                    // served over HTTPS: every connection is a handshake
  std::string searchAnswer;            // when set, the bytes of every venue search answer
  double bookAfter = -1;               // seconds after which a new queue entry is booked; < 0: never
  std::int64_t queueEntries = 0;       // waiting entries the demo account starts with (benchmarks)
};

class Service {
 public:
  explicit Service(Options options);
  // Installs the routes; `origin` is where the service is reached, for the device URLs.
  void route(httplib::Server& server, std::string origin);

 private:
  using Clock = std::chrono::steady_clock;
  struct Session {
    std::string refreshToken;  // the one that is not spent yet
    std::vector<std::string> scopes;
    bool revoked = false;
  };
  struct Device {
    std::string deviceCode, userCode, deviceName;
    std::vector<std::string> scopes;
    Clock::time_point expiry, lastPoll;
    std::int64_t interval;
    enum { kPending, kApproved, kDenied, kUsed } state = kPending;
  };
  struct Entry {
    std::int64_t id, venueId, partySize, priority;
    std::string date, start, end;
    bool autoCancel, allowSameDay;
    std::string status = "waiting";  // then "booked" or "expired"
    Clock::time_point joined = {};
    std::string confirmationCode;    // once booked
    // What a test books it with instead of the venue's name and the window's start.
    std::optional<std::string> venueName, time;
  };
  struct Confirmation {
    std::vector<Entry> entries;
    Clock::time_point expiry;
    std::int64_t queuesVersion;
    bool used = false;
  };
  struct Replay {
    std::string body;
    int status;
    std::string answer;
  };

  // Each handler runs under the lock and answers through `res`.
  void deviceCode(const httplib::Request& req, httplib::Response& res);
  void deviceToken(const httplib::Request& req, httplib::Response& res);
  void refresh(const httplib::Request& req, httplib::Response& res);
  void logout(const httplib::Request& req, httplib::Response& res);
  void account(const httplib::Request& req, httplib::Response& res);
  void searchVenues(const httplib::Request& req, httplib::Response& res);
  void calendar(const httplib::Request& req, httplib::Response& res);
  void queueStatus(const httplib::Request& req, httplib::Response& res);
  void joinPreview(const httplib::Request& req, httplib::Response& res);
  void joinExecute(const httplib::Request& req, httplib::Response& res);
  void leave(const httplib::Request& req, httplib::Response& res);
  void devicePage(const httplib::Request& req, httplib::Response& res);
  void deviceDecision(const httplib::Request& req, httplib::Response& res);
  void stats(const httplib::Request& req, httplib::Response& res);
  // For tests: POST /_sandbox/queues/ID/book or /expire changes that entry now.
  void changeEntry(const httplib::Request& req, httplib::Response& res);
  // For tests: POST /_sandbox/storm with seconds=N answers every API request 429 for N seconds.
  void storm(const httplib::Request& req, httplib::Response& res);

  // Books the waiting entries whose time has come (--book-after).
  void bookDue();
  void book(Entry& e);

  // The session of the request's bearer token when it holds `scope`; otherwise answers
  // 401 or 403 and gives nothing.
  Session* authorize(const httplib::Request& req, httplib::Response& res, const std::string& scope);
  bool rateLimited(httplib::Response& res);
  // Issues a session's next pair of tokens and indexes them.
  json::Value tokensFor(const std::string& id);
  json::Value entryJSON(const Entry& e, bool withId = true) const;

  Options options_;
  std::string origin_;
  std::mutex mutex_;
  std::map<std::string, Session> sessions_;               // by access token's session id
  struct Access {
    std::string session;
    Clock::time_point expiry;
  };
  std::map<std::string, Access> accessIndex_;             // every unexpired access token
  std::map<std::string, std::string> refreshIndex_;       // every refresh token issued → session id
  std::map<std::string, Device> devices_;                 // by device code
  std::vector<Entry> entries_;
  std::int64_t nextEntryId_ = 5001;
  std::int64_t queuesVersion_ = 0;
  std::map<std::string, Confirmation> confirmations_;
  std::map<std::string, Replay> replays_;                 // by idempotency key
  std::vector<Clock::time_point> recentRequests_;
  Clock::time_point stormUntil_ = {};
  std::string stormRetryAfter_ = "1";
  std::int64_t refreshes_ = 0, requests_ = 0, apiRequests_ = 0, statusReads_ = 0;
  std::set<std::string> peers_;                           // remote address and port of each connection
};

}  // namespace tablora::sandbox
