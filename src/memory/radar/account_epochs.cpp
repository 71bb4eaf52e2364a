#include "memory/radar/account_epochs.hpp"

#include <atomic>

namespace tavrin::memory::radar {
namespace {

std::atomic<std::int64_t> gmail_epoch{0};
std::atomic<std::int64_t> calendar_epoch{0};

}  // namespace

AccountEpochs account_epochs() noexcept { return {gmail_epoch.load(), calendar_epoch.load()}; }

void advance_gmail_epoch() noexcept { gmail_epoch.fetch_add(1); }

void advance_calendar_epoch() noexcept { calendar_epoch.fetch_add(1); }

}  // namespace tavrin::memory::radar
