#pragma once
#include "base/error.h"

namespace hostdeck::app {

// Starts a throw-away instance in a temporary directory, checks the API and the embedded front end over
// HTTP, and removes everything it made.
Status selfTestRun();

}  // namespace hostdeck::app
