#pragma once
// The self-description tables: which commands exist, and the arguments of those that take any.

#include <map>
#include <string>

#include "json/value.hpp"

namespace tablora {

// {"commands":[…nine entries in a fixed order…],"version":1}
json::Value commandCatalog();

// Command identifier ("queues.join") to its schema object.
std::map<std::string, json::Value, std::less<>> commandSchemas();

}  // namespace tablora
