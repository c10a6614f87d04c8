#pragma once
// The pipeline storage as JSON files in the storage root: "current.json" and "next.json" (the
// depositories, held in memory and written on every change), "pipeline.json" (the channel) and
// "periodic_check.json" (read and written on every call). Secrets are stored protected. Files
// are replaced whole (temporary file, sync, rename). Any thread; every operation holds the
// object's reader/writer lock, which is not re-entrant. Nothing is read at construction.

#include <boost/filesystem/path.hpp>

#include "vexo/pipeline/pipeline_storage.h"
#include "vexo/util/rw_lock.h"

namespace vexo::pipeline {

class pipeline_file_storage : public pipeline_storage, public util::rw_lockable {
 public:
  // default_channel: what get_channel_configuration answers without a stored channel.
  pipeline_file_storage(const boost::filesystem::path& root, channel default_channel);

  // The names of its files in the storage root.
  static const std::vector<std::string>& file_names();
  ~pipeline_file_storage() override;

  void prepare() override;
  bool clear_depository(depot_usage usage) override;
  bool promote_next() override;
  bool set_next_depository(const depository& next) override;
  std::string get_build_id(depot_usage usage) override;
  depot_usage get_usage(const std::string& build_id) override;
  depository_info get_depository_info(depot_usage usage) override;
  depository get_depository(depot_usage usage) override;
  depository get_depository_by_build_id(const std::string& build_id) override;
  depot get_depot(const std::string& build_id, const std::string& depot_name) override;
  depot_list get_depot_infos_by_state(const std::string& build_id, depot_state state, bool with_details) override;
  depot_list get_depot_infos(const std::string& build_id, bool with_details) override;
  std::vector<depot> get_depots_by_state(const std::string& build_id, depot_state state) override;
  std::vector<depot> get_depots(const std::string& build_id) override;
  depot_state get_depot_state(const std::string& build_id, const std::string& depot_name) override;
  bool set_depot_state(const std::string& build_id, const std::string& depot_name, depot_state expected,
                       depot_state state) override;
  vexo::protocol::updates::Depot::Info get_depot_info(const std::string& build_id, const std::string& depot_name,
                                                      bool with_details) override;
  bool update_depot(const vexo::protocol::updates::Depot::DownloadContext& context) override;
  channel get_channel_configuration() override;
  bool set_channel_configuration(const channel& value) override;
  periodic_check get_periodic_check_configuration() override;
  bool set_periodic_check_configuration(const periodic_check& value) override;
  void fixup_depot_states(depot_usage usage) override;
  void fixup_build_depot_states(const std::string& build_id) override;

 private:
  // Under the lock. Throws for a usage other than CURRENT or NEXT.
  depository& _depository(depot_usage usage);
  // Lookup by build id, CURRENT first; throws when neither matches.
  depository& _depository(const std::string& build_id);
  depot& _depot(const std::string& build_id, const std::string& depot_name);
  const boost::filesystem::path& _file_of(const depository& which) const;
  // Writes the depository's file; false (logged) when it could not be written.
  bool _save_depository(const depository& which);
  depository _load_depository(const boost::filesystem::path& file);

  const boost::filesystem::path next_file_;
  const boost::filesystem::path current_file_;
  const boost::filesystem::path pipeline_file_;
  const boost::filesystem::path periodic_check_file_;
  const std::string channel_key_ = "currentChannel";
  const channel default_channel_;
  depository current_;
  depository next_;
};

}  // namespace vexo::pipeline
