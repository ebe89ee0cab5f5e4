#include "cli/command_context.hpp"

namespace tablora {

Outcome CommandContext::send(std::string_view method, const std::string& path, const json::Value* body,
                             std::string_view key, const api::Headers& extra) {
  auto answer = client.Authorized(method, path, body, token, extra);
  if (!answer) return std::unexpected(answer.error());
  if (key.empty()) return decodeJSON(std::move(*answer));
  return wrapRaw(key, std::move(*answer));
}

}  // namespace tablora
