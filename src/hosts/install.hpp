#pragma once
// `tablora-mcp install HOST` and `uninstall HOST`: tablora's entry written into, or taken
// out of, the host's configuration file. The rest of the file stays as it was; a second
// run changes nothing; the file before a change is kept beside it (FILE.tablora-backup); a
// different tablora entry is replaced only when asked (--force); every change is read back
// before it is written, and said on standard output (or, with --dry-run, only said).

#include "hosts/host_table.hpp"

#include <string>
#include <vector>

namespace tablora::hosts {

// Runs `tablora-mcp install|uninstall ARGS…` (the words after the verb) and answers the
// exit status: 0 done (or nothing to do), 1 the file cannot be read or written, 2 usage,
// 6 a different entry is there and --force was not given. `self` is this program's path.
int runInstall(bool install, const std::vector<std::string>& args, const std::string& self);

// The file's backup, written before a change.
inline constexpr std::string_view kBackupSuffix = ".tablora-backup";

}  // namespace tablora::hosts
