/*
 * Keeps the kit's name and version, written twice; they must agree.
 */
#include "client.h"

namespace crashkit {

const char* const client_name = "crashkit/1.0.0";

value sdk_info() { return value{{"name", "crashkit"}, {"version", "1.0.0"}}; }

}  // namespace crashkit
