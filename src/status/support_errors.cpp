#include "status/support_errors.hpp"

#include <utility>

#include "platform/account_context.hpp"

namespace tavrin::status {

void SupportDiagnosticStore::drop_expired_locked(MonotonicTime now) {
  while (!kept_.empty() && now - kept_.front().record.created >= kSupportDiagnosticLife) kept_.pop_front();
  // Records arrive in creation order, but a later one may still be older by a clock a test moved.
  std::erase_if(kept_, [now](const AccountSupportError& kept) {
    return now - kept.record.created >= kSupportDiagnosticLife;
  });
}

void SupportDiagnosticStore::record(SupportDiagnostic record) {
  auto account = platform::current_account_id();
  if (!account) return;
  this->record(std::move(*account), std::move(record));
}

void SupportDiagnosticStore::record(std::string account_id, SupportDiagnostic record) {
  const MonotonicTime now = clock_->monotonic_now();
  std::lock_guard lock(mutex_);
  drop_expired_locked(now);
  while (kept_.size() >= kMaxSupportErrors) kept_.pop_front();
  record.created = now;
  kept_.push_back({std::move(account_id), std::move(record)});
}

std::optional<SupportDiagnostic> SupportDiagnosticStore::find(std::string_view thread_id,
                                                              const auth::personal::Uuid& error_id) {
  auto account = platform::current_account_id();
  if (!account) return std::nullopt;
  const MonotonicTime now = clock_->monotonic_now();
  std::lock_guard lock(mutex_);
  drop_expired_locked(now);
  for (const auto& kept : kept_) {
    if (kept.account_id == *account && kept.record.thread_id == thread_id && kept.record.error_id == error_id) {
      return kept.record;
    }
  }
  return std::nullopt;
}

}  // namespace tavrin::status
