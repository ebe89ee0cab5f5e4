#include "cli/sign_in_prompt.hpp"

#include "base/utf8.hpp"

namespace tablora {
namespace {

constexpr std::string_view kOpen = "Open ", kEnterCode = "Enter code: ";

}  // namespace

std::string signInPrompt(std::string_view verificationURI, std::string_view userCode) {
  return std::string(kOpen) + base::escapeControls(verificationURI) + "\n" + std::string(kEnterCode) +
         base::escapeControls(userCode) + "\n";
}

SignInCode shownSignInCode(std::string_view verificationURI, std::string_view userCode) {
  return SignInCode{base::escapeControls(verificationURI), base::escapeControls(userCode)};
}

}  // namespace tablora
