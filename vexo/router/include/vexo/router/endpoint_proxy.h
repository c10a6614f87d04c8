#pragma once
// The base of endpoints that stand in for endpoints living elsewhere: an endpoint named
// "endpoint_proxy" that can take over the routes another endpoint registers. The threading
// rules are endpoint_base's.

#include <memory>

#include "vexo/router/endpoint_base.h"

namespace vexo::router {

class endpoint_proxy : public endpoint_base {
 public:
  endpoint_proxy();
  ~endpoint_proxy() override;

  // Takes over the routes that endpoint registers in its register_routes, then destroys it.
  virtual void harvest_routes(std::unique_ptr<endpoint_base> endpoint) = 0;
};

}  // namespace vexo::router
