#pragma once
// The queue view: the HTML document (queue_view.html, written into the program when it is
// built) that a client of the apps extension shows for the join's preview and the queues.

#include <string_view>

namespace tablora::mcp {

std::string_view queueView();

}  // namespace tablora::mcp
