#include "browser/browser.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>

extern char** environ;

namespace tablora::browser {
namespace {

// xdg-open with one argument, its standard streams on /dev/null: its process ID.
Result<pid_t> start(std::string_view what) {
  std::string program = "xdg-open", argument(what);
  char* argv[] = {program.data(), argument.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd : {0, 1, 2}) posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc == ENOENT) return failPlain("open browser: exec: \"xdg-open\": executable file not found in $PATH");
  if (rc != 0) return failPlain(std::string("open browser: exec: \"xdg-open\": ") + std::strerror(rc));
  return pid;
}

}  // namespace

Result<void> Open(std::string_view url) {
  if (auto started = start(url); !started) return std::unexpected(started.error());
  return {};
}

Result<void> OpenFile(std::string_view path) {
  if (path.empty() || path.front() != '/') return failPlain("open " + std::string(path) + ": not an absolute path");
  auto started = start(path);
  if (!started) return std::unexpected(started.error());
  std::thread([pid = *started] {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

}  // namespace tablora::browser
