#pragma once
// A child process with its standard output and error read through pipes, in a process
// group of its own so that ending it ends whatever it started.

#include <chrono>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

namespace tablora::mcp {

struct ChildResult {
  int status = -1;  // the exit status, or 128 + the signal that ended it
  std::string out, err;
};

class Child {
 public:
  // Starts PROGRAM with ARGS and this process's environment; standard input is /dev/null.
  static std::expected<Child, std::string> start(const std::string& program, const std::vector<std::string>& args);

  Child(Child&& other) noexcept;
  Child& operator=(Child&&) = delete;
  Child(const Child&) = delete;
  ~Child();

  pid_t pid() const { return pid_; }
  // Reads both pipes to their end, calling onError with what standard error has written so
  // far each time it grows and onTick about every `tick` while it runs, then waits for the
  // child to end. The child is not reaped: its process group id stays its own until reap.
  ChildResult collect(const std::function<void(std::string_view)>& onError = {},
                      const std::function<void()>& onTick = {}, std::chrono::milliseconds tick = std::chrono::seconds(4));
  // Reaps the ended child and sets the result's status. After this, pid() is -1.
  void reap(ChildResult& result);
  // collect, then reap.
  ChildResult finish(const std::function<void(std::string_view)>& onError = {});

 private:
  Child(pid_t pid, int out, int err) : pid_(pid), out_(out), err_(err) {}
  pid_t pid_ = -1;
  int out_ = -1, err_ = -1;
};

// Asks the child's whole group to end (SIGTERM).
void endGroup(pid_t pid);

}  // namespace tablora::mcp
