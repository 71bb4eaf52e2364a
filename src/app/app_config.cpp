#include "app/app_config.hpp"

#include "codex/install.hpp"

namespace tavrin::app {

// The pin the agent runtime's install reads: one text for both.
std::string pinned_agent_runtime_record() { return std::string(codex::runtime_pin_text()); }

}  // namespace tavrin::app
