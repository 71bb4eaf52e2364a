// The Google account epochs: two process-wide counters, one for Gmail and one for Calendar, that grow by
// one whenever the account behind that service is disconnected or replaced. An answer the interface may
// act on later carries the values it was built with, and a decision handed back with older values is
// refused, so nothing taken on a previous account's data lands in the current one.
#pragma once

#include <cstdint>

namespace tavrin::memory::radar {

struct AccountEpochs {
  std::int64_t gmail = 0;
  std::int64_t calendar = 0;
  friend bool operator==(const AccountEpochs&, const AccountEpochs&) = default;
};

// Both counters as they are now (0 at process start); read without a lock.
AccountEpochs account_epochs() noexcept;

// Called by the Google account code when the service's account changes; never decremented.
void advance_gmail_epoch() noexcept;
void advance_calendar_epoch() noexcept;

}  // namespace tavrin::memory::radar
