/*
 * Gives the endpoint's sources one spelling of each path, so that registrations, broadcasts and
 * subscriptions meet on the same string. A path can have several roles, told apart by how it is
 * registered. The lookup works on a depository the caller has already fetched and does not ask the
 * pipeline.
 */
#pragma once
// The paths of the updates endpoint's routes and broadcasts, and the depot lookup its handlers
// share.

#include <string>

#include "vexo/protocol/updates.pb.h"

namespace vexo::updates::routes {

inline constexpr char info[] = "/updates/info";
inline constexpr char next_info[] = "/updates/next/info";
inline constexpr char status[] = "/updates/status";
inline constexpr char reset[] = "/updates/reset";
inline constexpr char purge[] = "/updates/purge";
inline constexpr char channel[] = "/updates/channel";
inline constexpr char periodic_check[] = "/updates/periodic_check";
inline constexpr char check_now[] = "/updates/check_now";
inline constexpr char download[] = "/updates/download";
inline constexpr char depots[] = "/updates/depots";
inline constexpr char next_depots[] = "/updates/next/depots";
// Serves as request route, broadcast and subscription at once: the endpoint listens to its own
// announcements here.
inline constexpr char depot_info[] = "/updates/depot/info";
inline constexpr char install[] = "/updates/install";
inline constexpr char next_depot_info[] = "/updates/next/depot/info";
inline constexpr char depot_content[] = "/updates/depot/content";
inline constexpr char pipeline[] = "/updates/pipeline";
inline constexpr char reboot_needed[] = "/updates/reboot_needed";
inline constexpr char repair_configuration[] = "/updates/repair_configuration";
inline constexpr char restart_incoming[] = "/updates/restart_incoming";
inline constexpr char restart_now[] = "/updates/restart_now";
inline constexpr char reboot[] = "/updates/reboot";
inline constexpr char depot_reinstall[] = "/updates/depot/reinstall";

// The first depot of that name (byte for byte), or null.
inline const protocol::updates::Depot* find_depot(const protocol::updates::Depository& depository,
                                                  const std::string& name) {
  // The result points into the given depository, so the caller must keep that object alive and
  // unchanged while using it. With duplicate names the earlier entry wins.
  for (const protocol::updates::Depot& depot : depository.depots()) {
    if (depot.name() == name) return &depot;
  }
  return nullptr;
}

}  // namespace vexo::updates::routes
