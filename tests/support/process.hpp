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
};

// Environment changes for a child: a value sets the variable, nullopt removes it.
using EnvChanges = std::map<std::string, std::optional<std::string>>;

ProcessResult runProgram(const std::string& path, const std::vector<std::string>& args, const EnvChanges& env = {});

// The tablora binary with TABLORA_API_URL removed unless `env` sets it.
ProcessResult runTablora(const std::vector<std::string>& args, EnvChanges env = {});

}  // namespace tablora::testing
