/*
 * Runs a program with its output and error on two pipes and gathers both until they close. start
 * spawns the child as leader of a new process group, collect drains the pipes and waits for the
 * end without reaping, and reap then takes the exit status; finish does the last two in a row. The
 * pid is the group id as well, so it must stay unreaped for as long as endGroup may be called with
 * it. The destructor ends and reaps a child that was never reaped.
 */
#include "mcp/child.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace tablora::mcp {

std::expected<Child, std::string> Child::start(const std::string& program, const std::vector<std::string>& args) {
  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0) return std::unexpected(std::string("pipe: ") + std::strerror(errno));
  if (pipe2(err, O_CLOEXEC) != 0) {
    // Kept aside because close may overwrite errno.
    int e = errno;
    close(out[0]);
    close(out[1]);
    return std::unexpected(std::string("pipe: ") + std::strerror(e));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // The copies made on 1 and 2 do not inherit close-on-exec, so they survive into the program
  // while the original pipe ends close there.
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // Its own process group, so that ending a call ends what the call started; and the
  // default dispositions, whatever this server ignores.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGTERM);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  // A blocked signal stays blocked across exec, so the mask is emptied; otherwise a SIGTERM from
  // endGroup might never be delivered.
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  std::vector<char*> argv;
  // These pointers borrow from program and args, which outlive the spawn call.
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // The parent must drop its write ends, or the reads in collect would never see end of file.
  close(out[1]);
  close(err[1]);
  // posix_spawn returns its error number instead of setting errno.
  if (rc != 0) {
    close(out[0]);
    close(err[0]);
    return std::unexpected("start " + program + ": " + std::strerror(rc));
  }
  return Child(pid, out[0], err[0]);
}

// The source is left with -1 throughout, so its destructor neither closes the pipes nor signals
// the child.
Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), out_(std::exchange(other.out_, -1)), err_(std::exchange(other.err_, -1)) {}

Child::~Child() {
  if (out_ >= 0) close(out_);
  if (err_ >= 0) close(err_);
  if (pid_ > 0) {
    endGroup(pid_);
    while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
}

ChildResult Child::collect(const std::function<void(std::string_view)>& onError, const std::function<void()>& onTick,
                          std::chrono::milliseconds tick) {
  using Clock = std::chrono::steady_clock;
  ChildResult result;
  char buffer[65536];
  // The first tick comes after a second: most children are done by then.
  Clock::time_point nextTick = Clock::now() + std::min<std::chrono::milliseconds>(tick, std::chrono::seconds(1));
  while (out_ >= 0 || err_ >= 0) {
    // Both pipes are watched together, so a child filling one is not stuck while the other is
    // being read. poll ignores a negative descriptor, which is how a closed pipe drops out.
    pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
    int wait = -1;
    // Clamped at 0 because a negative timeout would make poll wait without limit, which is wanted
    // only when there is no onTick.
    if (onTick) wait = static_cast<int>(std::max<long>(0, std::chrono::duration_cast<std::chrono::milliseconds>(nextTick - Clock::now()).count()));
    int ready = poll(fds, 2, wait);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (onTick && Clock::now() >= nextTick) {
      onTick();
      nextTick = Clock::now() + tick;
    }
    for (int i = 0; i < 2; ++i) {
      int& fd = i == 0 ? out_ : err_;
      if (fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      // End of file and a read error both retire this pipe; the loop ends once both are retired.
      if (n <= 0) {
        close(fd);
        fd = -1;
        continue;
      }
      (i == 0 ? result.out : result.err).append(buffer, static_cast<std::size_t>(n));
      if (i == 1 && onError) onError(result.err);
    }
  }
  // Still open only when poll failed and the loop was left early.
  if (out_ >= 0) close(std::exchange(out_, -1));
  if (err_ >= 0) close(std::exchange(err_, -1));
  // Waits for the end without reaping, so that the group id is not given away yet.
  siginfo_t info{};
  while (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
  return result;
}

// Call it after collect, since waitpid blocks until the child ends. Exit code 3 gives 3 and death
// by SIGTERM (15) gives 143; if waitpid fails, the result keeps its status of -1.
void Child::reap(ChildResult& result) {
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0) {
    if (errno != EINTR) {
      status = -1;
      break;
    }
  }
  pid_ = -1;
  if (status >= 0 && WIFEXITED(status)) result.status = WEXITSTATUS(status);
  else if (status >= 0 && WIFSIGNALED(status)) result.status = 128 + WTERMSIG(status);
}

ChildResult Child::finish(const std::function<void(std::string_view)>& onError) {
  ChildResult result = collect(onError);
  reap(result);
  return result;
}

void endGroup(pid_t pid) {
  // The guard matters: 0 would signal the caller's own group, and -1, the pid after reap, would
  // become process 1.
  if (pid > 0) kill(-pid, SIGTERM);
}

}  // namespace tablora::mcp
