#pragma once
// What a command's handler is given: the service, the session, where lines for the person
// go, and its arguments typed (one struct per command: its flags and its positional
// arguments, filled from the command line's words or from a tool's JSON arguments through
// its row of the command table). The handlers are free functions over it, so the table
// names them without knowing App.

#include "api/client.hpp"
#include "base/failure.hpp"
#include "cli/output.hpp"
#include "cli/session.hpp"
#include "cli/sign_in_prompt.hpp"
#include "cli/writer.hpp"
#include "credentials/store.hpp"
#include "json/value.hpp"

#include <cstdint>
#include <functional>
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
  bool noBrowser = false;
  // Told the sign-in's page and code as soon as they are shown to the person.
  std::function<void(const SignInCode&)> signInShown = {};

  Session session() { return Session(store, apiURL); }
  // Sends the request with the token and turns the 2xx body into the result: as decoded,
  // or wrapped under `key` when one is given.
  Outcome send(std::string_view method, const std::string& path, const json::Value* body, std::string_view key = {},
               const api::Headers& extra = {});
};

// The typed arguments of the commands: their flags, then their positional arguments.
struct NoArgs {};
struct SearchArgs {
  std::string city, state, market;
  std::string query;
};
struct CalendarArgs {
  std::string startDate, endDate;
  std::int64_t venueId = 0;
};
struct JoinArgs {
  std::int64_t venue = 0;
  std::string dates, start, end;
  std::int64_t partySize = 0, priority = 0;
  bool autoCancel = false, allowSameDay = false;
  std::string confirm;
};
struct LeaveArgs {
  bool confirm = false;
  std::vector<std::int64_t> ids;
};

// The handlers of the command table, one per command.
Outcome login(CommandContext& c, const NoArgs& args);
Outcome logout(CommandContext& c, const NoArgs& args);
Outcome showAccount(CommandContext& c, const NoArgs& args);
Outcome searchVenues(CommandContext& c, const SearchArgs& args);
Outcome readCalendar(CommandContext& c, const CalendarArgs& args);
Outcome listQueues(CommandContext& c, const NoArgs& args);
Outcome joinQueues(CommandContext& c, const JoinArgs& args);
Outcome leaveQueues(CommandContext& c, const LeaveArgs& args);

// The positional words of the commands that take any, read into their typed arguments with
// the command line's messages, in the order the command line checks them.
Result<void> searchWords(SearchArgs& args, const std::vector<std::string>& words);
Result<void> calendarWords(CalendarArgs& args, const std::vector<std::string>& words);
Result<void> listWords(NoArgs& args, const std::vector<std::string>& words);
Result<void> joinWords(JoinArgs& args, const std::vector<std::string>& words);
Result<void> leaveWords(LeaveArgs& args, const std::vector<std::string>& words);

// The words that stand alone: commands, schema, version, help.
Outcome describeCommands(CommandContext& c, const std::vector<std::string>& words);
Outcome describeCommand(CommandContext& c, const std::vector<std::string>& words);
Outcome showVersion(CommandContext& c, const std::vector<std::string>& words);
Outcome showUsage(CommandContext& c, const std::vector<std::string>& words);

}  // namespace tablora
