/*
 * Constructs the base endpoint with a fixed name and nullptr.
 */
#include "vexo/router/endpoint_proxy.h"

namespace vexo::router {

endpoint_proxy::endpoint_proxy() : endpoint_base("endpoint_proxy", nullptr) {}

endpoint_proxy::~endpoint_proxy() = default;

}  // namespace vexo::router
