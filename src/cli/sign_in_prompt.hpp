#pragma once
// The two lines the sign-in writes for the person, and their reading back by the MCP
// server, which relays them to an agent host: one home, so the two cannot drift apart.

#include <optional>
#include <string>
#include <string_view>

namespace tablora {

struct SignInCode {
  std::string verificationURI;
  std::string userCode;
};

// "Open URI\nEnter code: CODE\n", the service's texts with their control characters escaped.
std::string signInPrompt(std::string_view verificationURI, std::string_view userCode);

// The address and code from what the sign-in wrote to standard error so far, once both
// lines are whole.
std::optional<SignInCode> readSignInPrompt(std::string_view written);

}  // namespace tablora
