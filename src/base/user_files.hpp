#pragma once
// The user's own files: the folders the XDG base directories name (state, data) and files
// in them that only the user may read, replaced whole so that a reader never sees half.

#include "base/failure.hpp"

#include <cstddef>
#include <string>
#include <string_view>

namespace tablora::base {

// VARIABLE's folder (an absolute path, or it is ignored) or, without it, HOME/FALLBACK,
// with "/tablora" added; empty when neither is set.
//   userFolder("XDG_STATE_HOME", ".local/state") -> "/home/ann/.local/state/tablora"
std::string userFolder(const char* variable, std::string_view fallback);

// Makes the folder and any missing parent, for the user alone (0700).
Result<void> makeFolder(const std::string& folder);

// The text of a regular file of at most `most` bytes; empty when there is none, or it is
// larger, or a link.
std::string readSmallFile(const std::string& path, std::size_t most);

// Writes the file whole, for the user alone (0600): to PATH.new, then renamed over PATH.
// Follows no link.
Result<void> writeWhole(const std::string& path, std::string_view text);

// An open file descriptor, closed with its owner.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace tablora::base
