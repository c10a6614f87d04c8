/*
 * Keeps services as records in one JSON file and acts out their starts and stops without running a
 * process. Each change goes through change_database, which holds a file lock while it loads,
 * changes and stores the whole list, so processes can take turns; get_service and
 * enum_dependent_services read without that lock. start_service and stop_service put a record on
 * the first status of its script, and each successful query_service_status returns the present
 * status and then moves one step on. Start and stop requests are also kept in a journal in memory.
 */
#include "winsys/service_manager.h"

#include <algorithm>
#include <cerrno>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>

#include "machine_files.h"
#include "request_journal.h"
#include "winsys/errors.h"
#include "winsys/machine_root.h"
#include "winsys/registry_hive.h"

namespace winsys {
namespace {

using json = nlohmann::ordered_json;

constexpr std::size_t request_limit = 10000;

// A service as the database keeps it: its description and where it is in a running script.
struct service_record {
  service_description description;
  // The script that running names, or null when none runs. The pointer leads into this record, so
  // it must not be kept once the record is moved or replaced.
  const std::vector<service_status>* script() const {
    if (running == "start") return &description.start_script;
    if (running == "stop") return &description.stop_script;
    return nullptr;
  }
  std::string running;  // "start", "stop" or empty
  // Index in the running script of the status that the description holds now.
  std::size_t step = 0;
};

request_journal& requests() {
  static request_journal instance(request_limit);
  return instance;
}

void record(const std::string& request) { requests().add(request); }

json status_json(const service_status& status) {
  json value{{"state", status.state}, {"checkpoint", status.checkpoint}, {"wait_hint", status.wait_hint}};
  // Left out when zero; status_of reads a missing exit code as zero.
  if (status.exit_code != 0) value["exit_code"] = status.exit_code;
  return value;
}

service_status status_of(const json& value) {
  // Just the state is required. Without it at throws, and load reports ERROR_BADDB.
  return {value.at("state").get<std::uint32_t>(), value.value("checkpoint", 0u), value.value("wait_hint", 0u),
          value.value("exit_code", 0u)};
}

json script_json(const std::vector<service_status>& script) {
  json list = json::array();
  for (const service_status& status : script) list.push_back(status_json(status));
  return list;
}

std::vector<service_status> script_of(const json& service, const char* name) {
  std::vector<service_status> script;
  if (const auto found = service.find(name); found != service.end()) {
    for (const json& status : *found) script.push_back(status_of(status));
  }
  return script;
}

std::string folder() { return machine_root() + "/services"; }

// The database; ERROR_SUCCESS with no services when the file does not exist.
std::uint32_t load(std::vector<service_record>& services) {
  // A service needs just a name and a status in the file, and the other fields have defaults, so a
  // short entry written by hand loads. After ERROR_BADDB the list may hold the services read
  // before the bad one, so callers must not use it.
  services.clear();
  std::string text;
  if (!read_file(service_database_file(), text)) return errno == ENOENT ? ERROR_SUCCESS : last_error();
  try {
    const json document = json::parse(text);
    for (const json& service : document.at("services")) {
      service_record entry;
      service_description& d = entry.description;
      d.name = service.at("name").get<std::string>();
      d.status = status_of(service.at("status"));
      d.dependencies = service.value("dependencies", std::vector<std::string>{});
      d.disabled = service.value("disabled", false);
      d.start_script = script_of(service, "start_script");
      d.stop_script = script_of(service, "stop_script");
      d.failing_queries = service.value("failing_queries", 0u);
      d.display_name = service.value("display_name", std::string());
      d.image_path = service.value("image_path", std::string());
      d.service_type = service.value("service_type", static_cast<std::uint32_t>(SERVICE_WIN32_OWN_PROCESS));
      d.start_type = service.value("start_type", static_cast<std::uint32_t>(SERVICE_DEMAND_START));
      d.error_control = service.value("error_control", static_cast<std::uint32_t>(SERVICE_ERROR_NORMAL));
      d.account = service.value("account", std::string());
      d.failure_reset_period = service.value("failure_reset_period", 0u);
      for (const json& action : service.value("failure_actions", json::array())) {
        d.failure_actions.push_back({action.at("type").get<std::uint32_t>(), action.at("delay_ms").get<std::uint32_t>()});
      }
      // Inside this loop entry is the JSON object; after it the name means the service record
      // again.
      for (const json& entry : service.value("access", json::array())) {
        d.access.push_back({entry.at("sid").get<std::string>(), entry.at("access").get<std::uint32_t>()});
      }
      entry.running = service.value("running", std::string());
      entry.step = service.value("step", std::size_t{0});
      services.push_back(std::move(entry));
    }
  } catch (const json::exception&) {
    return ERROR_BADDB;
  }
  return ERROR_SUCCESS;
}

// Writes the whole file from the records. Fields that load does not read are therefore lost at the
// next change.
std::uint32_t store(const std::vector<service_record>& services) {
  json list = json::array();
  for (const service_record& entry : services) {
    const service_description& d = entry.description;
    json actions = json::array();
    for (const service_failure_action& action : d.failure_actions) {
      actions.push_back(json{{"type", action.type}, {"delay_ms", action.delay_ms}});
    }
    json access = json::array();
    for (const service_access_entry& grant : d.access) access.push_back(json{{"sid", grant.sid}, {"access", grant.access}});
    list.push_back(json{{"name", d.name},
                        {"display_name", d.display_name},
                        {"image_path", d.image_path},
                        {"service_type", d.service_type},
                        {"start_type", d.start_type},
                        {"error_control", d.error_control},
                        {"account", d.account},
                        {"failure_reset_period", d.failure_reset_period},
                        {"failure_actions", actions},
                        {"access", access},
                        {"status", status_json(d.status)},
                        {"dependencies", d.dependencies},
                        {"disabled", d.disabled},
                        {"start_script", script_json(d.start_script)},
                        {"stop_script", script_json(d.stop_script)},
                        {"failing_queries", d.failing_queries},
                        {"running", entry.running},
                        {"step", entry.step}});
  }
  const std::string text = json{{"services", list}}.dump(2) + "\n";
  return replace_file(service_database_file(), text, 0644) ? ERROR_SUCCESS : last_error();
}

// Names match by the registry's rule here and in depends_on, so lookup, duplicates and
// dependencies agree. The pointer leads into the vector and is invalid once a service is added or
// erased.
service_record* find(std::vector<service_record>& services, const std::string& name) {
  for (service_record& entry : services) {
    if (registry_names_equal(entry.description.name, name)) return &entry;
  }
  return nullptr;
}

// Runs `change` on the database under the lock and stores it when the change succeeded.
template <typename Change>
std::uint32_t change_database(Change change) {
  if (!make_folders(folder(), 0755)) return last_error();
  // Held until the return, so no other change comes between the load and the store. Readers
  // without the lock are not kept out.
  const exclusive_file_lock lock(service_database_file() + ".lock", 0644);
  if (!lock.held()) return last_error();
  std::vector<service_record> services;
  std::uint32_t code = load(services);
  if (code != ERROR_SUCCESS) return code;
  bool changed = false;
  code = change(services, changed);
  // A change that sets changed is stored even when it returns an error; the countdown of failing
  // queries relies on this. The error of the change then wins over an error of the store.
  if (code == ERROR_SUCCESS || changed) {
    const std::uint32_t stored = changed ? store(services) : ERROR_SUCCESS;
    if (code == ERROR_SUCCESS) code = stored;
  }
  return code;
}

// Runs `change` on one service.
template <typename Change>
std::uint32_t change_service(const std::string& name, Change change) {
  // The change gets the whole list as well, to look at other services. It must not add or erase
  // any while it uses the entry.
  return change_database([&](std::vector<service_record>& services, bool& changed) {
    service_record* entry = find(services, name);
    // The cast gives both returns the same type, which a lambda without a declared return type
    // needs.
    if (entry == nullptr) return static_cast<std::uint32_t>(ERROR_SERVICE_DOES_NOT_EXIST);
    return change(*entry, services, changed);
  });
}

// An empty script settles at once, a script of one status ends on that status, and a longer one
// shows its first status and leaves the rest to query_service_status. A script still running is
// abandoned, as when a stop comes during a start.
void run_script(service_record& entry, const char* which, service_status settled) {
  entry.running = which;
  entry.step = 0;
  // Needs running to be set already, since script() chooses by it.
  const std::vector<service_status>& script = *entry.script();
  entry.description.status = script.empty() ? settled : script.front();
  if (script.size() <= 1) entry.running.clear();
}

// Pending and paused states count as active too; just SERVICE_STOPPED does not.
bool is_active(const service_record& entry) { return entry.description.status.state != SERVICE_STOPPED; }

// Looks at direct dependencies only; enum_dependent_services follows the chain itself.
bool depends_on(const service_record& entry, const std::string& name) {
  return std::any_of(entry.description.dependencies.begin(), entry.description.dependencies.end(),
                     [&](const std::string& dependency) { return registry_names_equal(dependency, name); });
}

}  // namespace

std::string service_database_file() { return folder() + "/services.json"; }

std::uint32_t create_service(const service_description& service) {
  if (service.name.empty() || service.name.find_first_of("/\\") != std::string::npos) {
    return ERROR_INVALID_NAME;
  }
  return change_database([&](std::vector<service_record>& services, bool& changed) {
    // Checked under the lock, so two processes cannot both create the same name.
    if (find(services, service.name) != nullptr) return static_cast<std::uint32_t>(ERROR_SERVICE_EXISTS);
    // The status is taken as given and no script runs, even if the description has some.
    services.push_back(service_record{service, {}, 0});
    changed = true;
    return static_cast<std::uint32_t>(ERROR_SUCCESS);
  });
}

std::uint32_t update_service(const service_description& service) {
  return change_service(service.name, [&](service_record& entry, std::vector<service_record>&, bool& changed) {
    // Replaces the whole record, so a running script ends and the service stays at the given
    // status. To change one field, start from what get_service returns.
    entry = service_record{service, {}, 0};
    changed = true;
    return static_cast<std::uint32_t>(ERROR_SUCCESS);
  });
}

std::uint32_t delete_service(const std::string& name) {
  return change_database([&](std::vector<service_record>& services, bool& changed) {
    service_record* entry = find(services, name);
    if (entry == nullptr) return static_cast<std::uint32_t>(ERROR_SERVICE_DOES_NOT_EXIST);
    // The pointer minus the start of the vector's data is the index. Services that depend on this
    // one are not looked at.
    services.erase(services.begin() + (entry - services.data()));
    changed = true;
    return static_cast<std::uint32_t>(ERROR_SUCCESS);
  });
}

std::uint32_t set_service_failure_actions(const std::string& name, std::uint32_t reset_period,
                                          const std::vector<service_failure_action>& actions) {
  return change_service(name, [&](service_record& entry, std::vector<service_record>&, bool& changed) {
    // Both settings are replaced together; an empty list removes the actions stored before.
    entry.description.failure_reset_period = reset_period;
    entry.description.failure_actions = actions;
    changed = true;
    return static_cast<std::uint32_t>(ERROR_SUCCESS);
  });
}

std::uint32_t set_service_access(const std::string& name, const service_access_entry& grant) {
  return change_service(name, [&](service_record& entry, std::vector<service_record>&, bool& changed) {
    std::vector<service_access_entry>& access = entry.description.access;
    // Removing earlier entries first leaves one entry for the sid, with the new access replacing
    // the old, not adding to it. The entry moves to the end of the list.
    access.erase(std::remove_if(access.begin(), access.end(),
                                [&](const service_access_entry& e) { return e.sid == grant.sid; }),
                 access.end());
    access.push_back(grant);
    changed = true;
    return static_cast<std::uint32_t>(ERROR_SUCCESS);
  });
}

// On an error the caller's description stays as it was.
std::uint32_t get_service(const std::string& name, service_description& service) {
  std::vector<service_record> services;
  const std::uint32_t code = load(services);
  if (code != ERROR_SUCCESS) return code;
  const service_record* entry = find(services, name);
  if (entry == nullptr) return ERROR_SERVICE_DOES_NOT_EXIST;
  service = entry->description;
  return ERROR_SUCCESS;
}

std::uint32_t open_service(const std::string& name) {
  service_description ignored;
  return get_service(name, ignored);
}

std::uint32_t query_service_status(const std::string& name, service_status& status) {
  return change_service(name, [&](service_record& entry, std::vector<service_record>&, bool& changed) {
    // Set before the failure branch, because a failed query must store its lowered count too. With
    // failing_queries at 2, two calls return ERROR_INVALID_HANDLE without moving the script, and
    // the third gives the status.
    changed = true;
    service_description& d = entry.description;
    if (d.failing_queries > 0) {
      --d.failing_queries;
      return static_cast<std::uint32_t>(ERROR_INVALID_HANDLE);
    }
    // Taken before the step, so the first status of a script is seen as well. After a start with
    // the script A, B, C the first query returns A and moves to B, the second returns B, moves to
    // C and ends the script, and later ones return C.
    status = d.status;
    if (const std::vector<service_status>* script = entry.script()) {
      if (entry.step + 1 < script->size()) d.status = (*script)[++entry.step];
      // Also ends a script whose stored step lies past its end, without reading beyond it.
      if (entry.step + 1 >= script->size()) entry.running.clear();
    }
    return static_cast<std::uint32_t>(ERROR_SUCCESS);
  });
}

std::uint32_t start_service(const std::string& name) {
  // Recorded before any check, so refused starts and unknown names are in the journal too.
  record("start " + name);
  return change_service(name, [&](service_record& entry, std::vector<service_record>&, bool& changed) {
    // Tested before the state: a disabled service that is running gives ERROR_SERVICE_DISABLED.
    if (entry.description.disabled) return static_cast<std::uint32_t>(ERROR_SERVICE_DISABLED);
    if (entry.description.status.state != SERVICE_STOPPED) {
      return static_cast<std::uint32_t>(ERROR_SERVICE_ALREADY_RUNNING);
    }
    run_script(entry, "start", {SERVICE_RUNNING, 0, 0});
    changed = true;
    return static_cast<std::uint32_t>(ERROR_SUCCESS);
  });
}

std::uint32_t stop_service(const std::string& name, service_status& status) {
  record("stop " + name);
  return change_service(name, [&](service_record& entry, std::vector<service_record>& services, bool& changed) {
    // Filled before the checks, so a refused stop still tells the present status. It stays
    // untouched when the service is not found.
    status = entry.description.status;
    if (!is_active(entry)) return static_cast<std::uint32_t>(ERROR_SERVICE_NOT_ACTIVE);
    // One active direct dependent is enough to refuse, even if it is itself pending a stop; the
    // caller has to bring those to SERVICE_STOPPED first.
    for (const service_record& other : services) {
      if (is_active(other) && depends_on(other, entry.description.name)) {
        return static_cast<std::uint32_t>(ERROR_DEPENDENT_SERVICES_RUNNING);
      }
    }
    run_script(entry, "stop", {SERVICE_STOPPED, 0, 0});
    // The status after the request: the first of the stop script, or stopped when there is none.
    status = entry.description.status;
    changed = true;
    return static_cast<std::uint32_t>(ERROR_SUCCESS);
  });
}

std::uint32_t enum_dependent_services(const std::string& name, std::vector<std::string>& dependents) {
  dependents.clear();
  std::vector<service_record> services;
  const std::uint32_t code = load(services);
  if (code != ERROR_SUCCESS) return code;
  if (find(services, name) == nullptr) return ERROR_SERVICE_DOES_NOT_EXIST;
  // Dependents of dependents come before the service they need, so the list stops in order.
  auto listed = [&](const std::string& candidate) {
    return std::any_of(dependents.begin(), dependents.end(),
                       [&](const std::string& known) { return registry_names_equal(known, candidate); });
  };
  // Goes depth first and adds a service after its own dependents. If B needs A and C needs B, all
  // active, the call for A reaches B, then C, and gives C, B. A stopped service is not followed,
  // so an active one that is linked only through it is left out. The lambda gets itself as an
  // argument because it cannot name itself.
  auto collect = [&](const std::string& of, auto& self) -> void {
    for (const service_record& entry : services) {
      if (is_active(entry) && depends_on(entry, of) && !listed(entry.description.name) &&
          !registry_names_equal(entry.description.name, name)) {
        self(entry.description.name, self);
        if (!listed(entry.description.name)) dependents.push_back(entry.description.name);
      }
    }
  };
  collect(name, collect);
  return ERROR_SUCCESS;
}

// A copy, oldest first, of this process's requests; they are not part of the database that
// processes share.
std::vector<std::string> service_requests() { return requests().entries(); }

void clear_service_requests() { requests().clear(); }

}  // namespace winsys
