#include "memory/radar/account_epochs.hpp"

#include "integrations/google/service_generation.hpp"

namespace tavrin::memory::radar {

AccountEpochs account_epochs(const integrations::google::GoogleServiceGenerations* generations) noexcept {
  using integrations::google::GoogleService;
  if (generations == nullptr) return {};
  return {generations->current(GoogleService::gmail), generations->current(GoogleService::calendar)};
}

std::function<AccountEpochs()> account_epochs_reader(
    std::shared_ptr<const integrations::google::GoogleServiceGenerations> generations) {
  return [generations = std::move(generations)] { return account_epochs(generations.get()); };
}

}  // namespace tavrin::memory::radar
