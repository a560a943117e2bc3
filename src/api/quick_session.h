#pragma once
#include <map>
#include <string>
#include <vector>

#include "base/error.h"
#include "ssh/credential.h"

namespace hostdeck::api {

// Connection parameters by name, as a query string would give them.
using ConnectionParams = std::map<std::string, std::vector<std::string>>;

// credentialFromQuery: a Credential for an unsaved connection; never with a proxy.
Result<ssh::Credential> credentialFromQuery(const ConnectionParams& params);

}  // namespace hostdeck::api
