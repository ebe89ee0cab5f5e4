#pragma once
// The two lines the sign-in writes for the person, and the page and code as they show them.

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

// The page and code as the prompt shows them: the service's texts with their control
// characters escaped.
SignInCode shownSignInCode(std::string_view verificationURI, std::string_view userCode);

}  // namespace tablora
