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

std::optional<SignInCode> readSignInPrompt(std::string_view written) {
  std::optional<std::string> uri, code;
  while (!written.empty()) {
    std::size_t end = written.find('\n');
    if (end == std::string_view::npos) break;  // a line not yet finished
    std::string_view line = written.substr(0, end);
    written.remove_prefix(end + 1);
    if (line.starts_with(kOpen)) uri = std::string(line.substr(kOpen.size()));
    else if (line.starts_with(kEnterCode)) code = std::string(line.substr(kEnterCode.size()));
  }
  if (!uri || !code) return std::nullopt;
  return SignInCode{std::move(*uri), std::move(*code)};
}

}  // namespace tablora
