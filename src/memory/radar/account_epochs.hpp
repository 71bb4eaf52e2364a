// The Google account epochs: the Gmail and Calendar account generations of the Google account code,
// which grow by one whenever the account behind that service is disconnected or replaced. An answer the
// interface may act on later carries the values it was built with, and a decision handed back with older
// values is refused, so nothing taken on a previous account's data lands in the current one.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

namespace tavrin::integrations::google {
class GoogleServiceGenerations;
}

namespace tavrin::memory::radar {

struct AccountEpochs {
  std::uint64_t gmail = 0;
  std::uint64_t calendar = 0;
  friend bool operator==(const AccountEpochs&, const AccountEpochs&) = default;
};

// Both generations of `generations` as they are now (0 when made); none: 0 and 0. Read without a lock.
AccountEpochs account_epochs(const integrations::google::GoogleServiceGenerations* generations) noexcept;
// Reads account_epochs of `generations` at each call.
std::function<AccountEpochs()> account_epochs_reader(
    std::shared_ptr<const integrations::google::GoogleServiceGenerations> generations);

}  // namespace tavrin::memory::radar
