/*
 * Holds the single definition of the failure that means nothing is stored.
 */
#include "credentials/store.hpp"

namespace tablora::credentials {

const Failure ErrCredentialsNotFound = Failure::plain("Tablora CLI credentials not found");

}  // namespace tablora::credentials
