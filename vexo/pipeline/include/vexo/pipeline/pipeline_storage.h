#pragma once
// The only way to the pipeline's persistent state: the CURRENT and NEXT depositories with the
// states of their depots, the update channel and the periodic-check settings. Results are
// copies. Depot states change only by compare-and-set. Writing operations answer whether the
// file was written; when it was not, nothing has changed. Implementations are safe between
// threads; none calls back into the pipeline.

#include <string>
#include <vector>

#include "vexo/protocol/updates.pb.h"

namespace vexo::pipeline {

using depository = vexo::protocol::updates::Depository;
using depository_info = vexo::protocol::updates::DepositoryInfo;
using depot = vexo::protocol::updates::Depot;
using depot_list = vexo::protocol::updates::DepotList;
using depot_state = vexo::protocol::updates::Depot::State;
using depot_usage = vexo::protocol::updates::Depot::Usage;
using channel = vexo::protocol::updates::Channel;
using periodic_check = vexo::protocol::updates::PeriodicCheck;

class pipeline_storage {
 public:
  virtual ~pipeline_storage() = default;

  virtual void prepare() = 0;
  virtual bool clear_depository(depot_usage usage) = 0;
  virtual bool promote_next() = 0;
  virtual bool set_next_depository(const depository& next) = 0;
  virtual std::string get_build_id(depot_usage usage) = 0;
  virtual depot_usage get_usage(const std::string& build_id) = 0;
  virtual depository_info get_depository_info(depot_usage usage) = 0;
  virtual depository get_depository(depot_usage usage) = 0;
  virtual depository get_depository_by_build_id(const std::string& build_id) = 0;
  virtual depot get_depot(const std::string& build_id, const std::string& depot_name) = 0;
  virtual depot_list get_depot_infos_by_state(const std::string& build_id, depot_state state, bool with_details) = 0;
  virtual depot_list get_depot_infos(const std::string& build_id, bool with_details) = 0;
  virtual std::vector<depot> get_depots_by_state(const std::string& build_id, depot_state state) = 0;
  virtual std::vector<depot> get_depots(const std::string& build_id) = 0;
  virtual depot_state get_depot_state(const std::string& build_id, const std::string& depot_name) = 0;
  // True when the depot was in `expected` and is now in `state`, with its file written.
  virtual bool set_depot_state(const std::string& build_id, const std::string& depot_name, depot_state expected,
                               depot_state state) = 0;
  virtual vexo::protocol::updates::Depot::Info get_depot_info(const std::string& build_id,
                                                              const std::string& depot_name, bool with_details) = 0;
  // Records the local folder and the files of a downloaded depot.
  virtual bool update_depot(const vexo::protocol::updates::Depot::DownloadContext& context) = 0;
  virtual channel get_channel_configuration() = 0;
  virtual bool set_channel_configuration(const channel& value) = 0;
  virtual periodic_check get_periodic_check_configuration() = 0;
  virtual bool set_periodic_check_configuration(const periodic_check& value) = 0;
  virtual void fixup_depot_states(depot_usage usage) = 0;
  virtual void fixup_build_depot_states(const std::string& build_id) = 0;

  // Depots cut off in a download or check are requested again; INVALID becomes ABSENT.
  static void fixup_depository_depot_states(depository& target);
};

}  // namespace vexo::pipeline
