#pragma once
// The change ledger: what this server's tools showed of changes (previews by their
// confirmation token, queue entries by their ID), to tell the person what a change will
// do; the person's yes to a change that then needed a sign-in, for the call's retry; and
// the rounds of the revision without a handshake that wait for their retry. Bounded: the
// oldest goes first. Safe to use from any thread.

#include "json/value.hpp"
#include "mcp/tools.hpp"

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace tablora::mcp {

// A round that asked the person through an input_required result: what the retry must
// repeat, and what was asked.
struct Round {
  std::string tool, arguments;  // the call's tool and its arguments as JSON text
  bool signingIn = false;       // the person was sent to sign in; otherwise asked to confirm
  std::string key;              // the input request's key
  bool confirmed = false;       // the person agreed to the change in an earlier round
};

class Ledger {
 public:
  // Keeps what a tool's successful result shows of changes.
  void remember(const Tool& tool, const json::Value& result);
  // Whether this server's preview answered the token, and listed the entry.
  bool issued(const std::string& token) const;
  bool listed(std::int64_t id) const;
  // The question before a change, as the tools showed it; the service's texts escaped.
  std::string question(const Tool& tool, const json::Object& arguments) const;

  // The person agreed to this call; its retry after a sign-in takes the yes, once.
  void keepConsent(const Tool& tool, const json::Object& arguments);
  bool takeConsent(const Tool& tool, const json::Object& arguments);

  // A round handed out; answers the requestState its retry carries.
  std::string open(Round round);
  // The round a retry of `tool` with `arguments` answers, taken out; nothing when the state
  // names no round, or another call's.
  std::optional<Round> take(const std::string& state, const Tool& tool, const json::Object& arguments);

 private:
  mutable std::mutex mutex_;
  std::map<std::string, json::Value> previews_;  // by confirmation token
  std::map<std::int64_t, json::Value> entries_;  // by ID
  std::map<std::string, std::chrono::steady_clock::time_point> consents_;  // by call, when given
  std::map<std::string, Round> rounds_;  // by requestState
};

// The text of a tool's arguments, as the ledger compares calls.
std::string argumentsText(const json::Object& arguments);

}  // namespace tablora::mcp
