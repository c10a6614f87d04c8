#pragma once
// The weak handle of one WebSocket client connection, as the WebSocket library hands it out. It
// never keeps the connection alive; tables keyed by it use owner order, so an entry keeps its
// place after its connection has gone.

#include <memory>

namespace vexo::api {

using connection_handle = std::weak_ptr<void>;

// Whether the two handles name the same connection (also after it has gone).
inline bool same_connection(const connection_handle& a, const connection_handle& b) {
  return !a.owner_before(b) && !b.owner_before(a);
}

}  // namespace vexo::api
