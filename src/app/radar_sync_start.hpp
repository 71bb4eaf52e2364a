// Builds the Radar mail and calendar sync of the running program (the memory runtime's Radar timer and
// the radar_sync_now command run it).
#pragma once

#include <filesystem>
#include <memory>

#include "database/vault/memory_db.hpp"
#include "platform/framework/app.hpp"

namespace tavrin::memory::radar {
class RadarSync;
}

namespace tavrin::app {

// Null when the program keeps no Google account services.
std::shared_ptr<memory::radar::RadarSync> make_program_radar_sync(const platform::framework::AppHandle& app,
                                                                  database::vault::Db db,
                                                                  std::filesystem::path vault_root);

}  // namespace tavrin::app
