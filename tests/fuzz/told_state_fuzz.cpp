// The record of what the person was told, as the state folder holds it: any file decodes
// without harm and within its bounds, and what is written reads back equal.
#include "fuzz/fuzz.hpp"
#include "mcp/told_state.hpp"

using namespace tablora;
using tablora::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::map<std::string, mcp::Told> accounts = mcp::decodeTold(text);
  require(accounts.size() <= mcp::kMostToldAccounts, "the accounts read are bounded");
  for (const auto& [account, told] : accounts) require(told.entries.size() <= mcp::kMostToldEntries, "the entries read are bounded");
  std::string written = mcp::encodeTold(accounts);
  std::map<std::string, mcp::Told> back = mcp::decodeTold(written);
  require(back.size() == accounts.size(), "a written file keeps its accounts");
  for (const auto& [account, told] : accounts) {
    auto again = back.find(account);
    require(again != back.end() && again->second.entries == told.entries && again->second.watchLost == told.watchLost,
            "a written file reads back equal");
  }
  return 0;
}
