#pragma once
// Runs the real tablora binary (or any program) and collects what it wrote and its status.

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tablora::testing {

struct ProcessResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
  long peakKiB = 0;  // the most memory the process held (its maximum resident set)
};

// Environment changes for a child: a value sets the variable, nullopt removes it.
using EnvChanges = std::map<std::string, std::optional<std::string>>;

ProcessResult runProgram(const std::string& path, const std::vector<std::string>& args, const EnvChanges& env = {});

// The tablora binary with TABLORA_API_URL removed unless `env` sets it.
ProcessResult runTablora(const std::vector<std::string>& args, EnvChanges env = {});

}  // namespace tablora::testing

namespace tablora::testing {

// A program left running in the background, ended (SIGTERM, then waited for) on destruction.
class BackgroundProcess {
 public:
  BackgroundProcess(const std::string& path, const std::vector<std::string>& args);
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;
  ~BackgroundProcess();
  // The next line of its standard output, without the newline; empty at its end.
  std::string readLine();
  // Ends it now and answers its exit status.
  int stop();

 private:
  int pid_ = -1;
  int out_ = -1;
  std::string buffer_;
};

}  // namespace tablora::testing
