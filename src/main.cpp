// The process entry: one App over the desktop keyring, one command, its exit status.
#include <string>
#include <vector>

#include "cli/app.hpp"
#include "credentials/keyring_store.hpp"

int main(int argc, char** argv) {
  tablora::credentials::KeyringStore store;
  tablora::App app(store);
  return app.Run(std::vector<std::string>(argv + 1, argv + argc));
}
