#pragma once
// What the server says of itself: its name, what it can do in a revision, and what the
// model is told at the start.

#include "json/value.hpp"
#include "mcp/revisions.hpp"

#include <string>

namespace tablora::mcp {

json::Value serverInfo();
// What the server can do, in the revision agreed: tasks only where it has them.
json::Value capabilities(const Revision& revision);
// The instructions for a client that can do `modes` for its user, under --require-person (or not).
std::string instructions(const Modes& modes, bool requirePerson);

}  // namespace tablora::mcp
