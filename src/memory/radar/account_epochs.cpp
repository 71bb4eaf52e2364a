#include "memory/radar/account_epochs.hpp"

#include "integrations/google/service_generation.hpp"

namespace tavrin::memory::radar {

AccountEpochs account_epochs() noexcept {
  using integrations::google::GoogleService;
  return {integrations::google::google_service_generation(GoogleService::gmail),
          integrations::google::google_service_generation(GoogleService::calendar)};
}

}  // namespace tavrin::memory::radar
