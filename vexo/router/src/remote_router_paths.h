#pragma once
// The paths of the peer-router protocol between a remote router and its peer's API server.

namespace vexo::router::remote_paths {

inline constexpr const char* hello = "/remote_router_hello";
inline constexpr const char* register_route = "/register_remote_route";
inline constexpr const char* unregister_route = "/unregister_remote_route";
inline constexpr const char* connection = "/remote_router_connection";
inline constexpr const char* connections = "/remote_router_connections";

}  // namespace vexo::router::remote_paths
