#pragma once
// How the kit names itself in reports and requests.

#include "crashkit/value.h"

namespace crashkit {

// "crashkit/<version>", for the auth header and the user agent.
extern const char* const client_name;
// The event's and envelope's "sdk": {"name", "version"}.
value sdk_info();

}  // namespace crashkit
