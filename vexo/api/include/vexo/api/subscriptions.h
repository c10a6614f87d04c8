#pragma once
// Which client connections receive what the router delivers on which path: SUBSCRIBE makes a
// connection a receiver of the BROADCASTs of a path; a peer router's remote routes make it the
// one receiver of the GET or SET requests of a path. One handler per path and verb is registered
// on the queue "api_subscriptions" while the path has a subscriber; each delivery reaches the
// path's subscribers in arrival order, and a subscriber whose send fails never keeps it from the
// others. A connection is a path's subscriber at most once. A SUBSCRIBE declares no payload type:
// the first registration that declares one gives the path its type, which it keeps while a
// registration of that type holds the path; one of another type is refused. Every change is
// found by key (path, and connection), so its cost does not grow with the table. One mutex
// serialises every operation (it is held across the sends of a delivery, so a send must neither
// call back in nor wait for the network). Needs the process-wide router.

#include <array>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>

#include "vexo/api/connection_handle.h"
#include "vexo/router/request.h"
#include "vexo/router/types.h"
#include "vexo/util/shared_object.h"

namespace vexo::api {

class subscriptions : public util::shared_object<subscriptions> {
 public:
  // Hands a request to one client; throws when the client's connection has gone. Many times.
  using send_function = std::function<void(const std::shared_ptr<router::request>& request)>;

  // Creates the queue through the router; throws std::logic_error without a router.
  subscriptions();
  explicit subscriptions(std::shared_ptr<router::message_queue> queue);
  ~subscriptions() override;

  // False when the verb has no table or the router refused the registration; true, changing
  // nothing, when the connection already receives the path.
  bool subscribe(router::verb verb, const std::string& path, connection_handle connection, send_function send);
  // As subscribe, for GET, SET, BROADCAST and SUBSCRIBE (other verbs are refused); the route's
  // payload type is the message type of that full name. Refused (false) when the path carries
  // another type; a connection that receives the path already gives it its type.
  bool register_remote_route(router::verb verb, const std::string& path, const std::string& payload_type,
                             connection_handle connection, send_function send);
  // Removes the connection from the path (every path of the verb's table when empty); true when
  // a subscriber went.
  bool unsubscribe(router::verb verb, const std::string& path, const connection_handle& connection);
  // Removes the connection from every table; the number of subscribers removed.
  std::uint64_t remove_connection(const connection_handle& connection);
  // How many subscriptions and remote routes the connection holds (the API server bounds it).
  std::size_t held_by(const connection_handle& connection);
  // Whether the connection receives the path of the verb's table.
  bool holds(router::verb verb, const std::string& path, const connection_handle& connection);

  router::request::status on_request(const std::shared_ptr<router::request>& request);

 private:
  struct subscriber {
    connection_handle connection;
    send_function send;
    // It declared the path's payload type.
    bool typed = false;
  };
  // A path's subscribers in arrival order, each one's place by its connection, and how many of
  // them declared the payload type of the path's registration.
  struct route_entry {
    std::uint32_t token = 0;
    std::size_t typed = 0;
    std::list<subscriber> subscribers;
    std::map<connection_handle, std::list<subscriber>::iterator, std::owner_less<connection_handle>> places;
  };
  using table = std::unordered_map<std::string, route_entry>;
  // The tables by index: broadcasts (BROADCAST, SUBSCRIBE, UNSUBSCRIBE), GET, SET.
  enum : int { no_table = -1, broadcasts = 0, gets = 1, sets = 2 };
  // What one connection holds: (table index, path), in the order of the tables.
  using held_routes = std::set<std::pair<int, std::string>>;

  static int _table_of(router::verb verb);
  bool _add(router::verb verb, const std::string& path, const std::string& payload_type,
            connection_handle connection, send_function send);
  // Removes the connection from one path of one table; false when it was not there.
  bool _remove(int which, const std::string& path, const connection_handle& connection);

  std::mutex mutex_;
  std::shared_ptr<router::message_queue> queue_;
  std::array<table, 3> tables_;
  std::map<connection_handle, held_routes, std::owner_less<connection_handle>> held_;
};

}  // namespace vexo::api
