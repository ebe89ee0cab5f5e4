#pragma once
// Hands a URL or a file to the desktop's opener.

#include "base/failure.hpp"

#include <string_view>

namespace tablora::browser {

// Starts "xdg-open" with the URL as its only argument, without a shell and without
// waiting for it. Fails with "open browser: …" when it cannot be started.
Result<void> Open(std::string_view url);

// The same for a file of ours (an absolute path), for a process that lives on: the opener
// is reaped when it ends, on a thread of its own.
Result<void> OpenFile(std::string_view path);

}  // namespace tablora::browser
