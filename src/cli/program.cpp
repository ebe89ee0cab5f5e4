#include "cli/program.hpp"

#include <cstdlib>

namespace tablora {

std::string originFromEnvironment() {
  const char* env = std::getenv("TABLORA_API_URL");
  return env != nullptr && *env != '\0' ? std::string(env) : std::string(kDefaultAPIURL);
}

}  // namespace tablora
