#include "base/user_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace tablora::base {
namespace {

std::unexpected<Failure> systemFailure(std::string doing) {
  return failPlain(std::move(doing) + ": " + std::strerror(errno));
}

}  // namespace

Fd::~Fd() {
  if (fd_ >= 0) close(fd_);
}

std::string userFolder(const char* variable, std::string_view fallback) {
  if (const char* set = std::getenv(variable); set != nullptr && set[0] == '/') return std::string(set) + "/tablora";
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/')
    return std::string(home) + "/" + std::string(fallback) + "/tablora";
  return {};
}

Result<void> makeFolder(const std::string& folder) {
  for (std::size_t at = 1; at <= folder.size(); ++at) {
    if (at != folder.size() && folder[at] != '/') continue;
    std::string part = folder.substr(0, at);
    if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return systemFailure("make " + part);
  }
  return {};
}

std::string readSmallFile(const std::string& path, std::size_t most) {
  Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  struct stat st{};
  if (fd.get() < 0 || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::size_t>(st.st_size) > most)
    return {};
  std::string text(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    ssize_t n = read(fd.get(), text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  text.resize(got);
  return text;
}

Result<void> writeWhole(const std::string& path, std::string_view text) {
  const std::string fresh = path + ".new";
  {
    Fd fd(open(fresh.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (fd.get() < 0) return systemFailure("write " + fresh);
    for (std::size_t put = 0; put < text.size();) {
      ssize_t n = write(fd.get(), text.data() + put, text.size() - put);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return systemFailure("write " + fresh);
      put += static_cast<std::size_t>(n);
    }
  }
  if (rename(fresh.c_str(), path.c_str()) != 0) return systemFailure("write " + path);
  return {};
}

}  // namespace tablora::base
