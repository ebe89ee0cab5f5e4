// The process entry: one App over the desktop keyring, one command, its exit status.
#include "cli/app.hpp"
#include "credentials/keyring_store.hpp"

#include <sys/prctl.h>

#include <cstdio>

#include <string>
#include <vector>

int main(int argc, char** argv) {
  // The process holds the session's tokens: no core dump or ptrace by others may read them.
  prctl(PR_SET_DUMPABLE, 0);
  // A prompt nobody sees (over SSH, a locked screen) would look like a hang.
  tablora::credentials::KeyringStore store({.onPrompt = [] {
    std::fputs("The desktop keyring asks to be unlocked: answer its prompt (waiting up to 2 minutes)\n", stderr);
  }});
  tablora::App app(store);
  return app.Run(std::vector<std::string>(argv + 1, argv + argc));
}
