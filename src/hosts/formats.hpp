#pragma once
// The formats of the hosts' files, each in a file of its own: for config_text only.

#include "hosts/config_text.hpp"

namespace tablora::hosts {

const ConfigFormat& jsonFormat(bool comments);
const ConfigFormat& tomlFormat();
const ConfigFormat& yamlFormat();

}  // namespace tablora::hosts
