#pragma once
// What a command's handler is given: the service, the session, where lines for the person
// go, its words, and its flags typed (one struct per command, filled from its row of the
// command table). The handlers are free functions over it, so the table names them
// without knowing App.

#include "api/client.hpp"
#include "base/failure.hpp"
#include "cli/output.hpp"
#include "cli/session.hpp"
#include "cli/writer.hpp"
#include "credentials/store.hpp"
#include "json/value.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tablora {

struct CommandContext {
  api::Client& client;
  credentials::Store& store;
  Writer& err;         // lines for the person
  std::string apiURL;  // the origin of this run
  std::string token;   // when the group asked the session first
  std::vector<std::string> args;  // the positional words
  bool noBrowser = false;

  Session session() { return Session(store, apiURL); }
  // Sends the request with the token and turns the 2xx body into the result: as decoded,
  // or wrapped under `key` when one is given.
  Outcome send(std::string_view method, const std::string& path, const json::Value* body, std::string_view key = {},
               const api::Headers& extra = {});
};

// The typed flags of the commands that have any.
struct NoFlags {};
struct SearchFlags {
  std::string city, state, market;
};
struct CalendarFlags {
  std::string startDate, endDate;
};
struct JoinFlags {
  std::int64_t venue = 0;
  std::string dates, start, end;
  std::int64_t partySize = 0, priority = 0;
  bool autoCancel = false, allowSameDay = false;
  std::string confirm;
};
struct LeaveFlags {
  bool confirm = false;
};

// The handlers of the command table, one per command.
Outcome login(CommandContext& c, const NoFlags& flags);
Outcome logout(CommandContext& c, const NoFlags& flags);
Outcome showAccount(CommandContext& c, const NoFlags& flags);
Outcome searchVenues(CommandContext& c, const SearchFlags& flags);
Outcome readCalendar(CommandContext& c, const CalendarFlags& flags);
Outcome listQueues(CommandContext& c, const NoFlags& flags);
Outcome joinQueues(CommandContext& c, const JoinFlags& flags);
Outcome leaveQueues(CommandContext& c, const LeaveFlags& flags);

// The words that stand alone: commands, schema, version, help.
Outcome describeCommands(CommandContext& c, const std::vector<std::string>& words);
Outcome describeCommand(CommandContext& c, const std::vector<std::string>& words);
Outcome showVersion(CommandContext& c, const std::vector<std::string>& words);
Outcome showUsage(CommandContext& c, const std::vector<std::string>& words);

}  // namespace tablora
