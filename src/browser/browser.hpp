#pragma once
// Hands a URL to the desktop's URL opener.

#include "base/failure.hpp"

#include <string_view>

namespace tablora::browser {

// Starts "xdg-open" with the URL as its only argument, without a shell and without
// waiting for it. Fails with "open browser: …" when it cannot be started.
Result<void> Open(std::string_view url);

}  // namespace tablora::browser
