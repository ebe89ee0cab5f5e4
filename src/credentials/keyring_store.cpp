#include "credentials/keyring_store.hpp"

namespace tablora::credentials {

Result<std::string> KeyringStore::Get(std::string_view) { return failPlain("keyring access is not built yet"); }
Result<void> KeyringStore::Set(std::string_view, std::string_view) { return failPlain("keyring access is not built yet"); }
Result<void> KeyringStore::Delete(std::string_view) { return failPlain("keyring access is not built yet"); }

}  // namespace tablora::credentials
