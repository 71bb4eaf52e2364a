#include "status/support_errors.hpp"

#include <deque>
#include <mutex>
#include <utility>

#include "platform/account_context.hpp"

namespace tavrin::status {
namespace {

struct AccountSupportError {
  std::string account_id;
  SupportDiagnostic record;
};

std::mutex g_support_errors_mutex;
std::deque<AccountSupportError> g_support_errors;  // oldest first, guarded by g_support_errors_mutex

void drop_expired_locked(MonotonicTime now) {
  while (!g_support_errors.empty() && now - g_support_errors.front().record.created >= kSupportDiagnosticLife) {
    g_support_errors.pop_front();
  }
  // Records arrive in creation order, but a later one may still be older by a clock set for a test.
  std::erase_if(g_support_errors,
                [now](const AccountSupportError& kept) { return now - kept.record.created >= kSupportDiagnosticLife; });
}

}  // namespace

void record_support_error(SupportDiagnostic record) {
  auto account = platform::current_account_id();
  if (!account) return;
  std::lock_guard lock(g_support_errors_mutex);
  const MonotonicTime now = status_monotonic_now();
  drop_expired_locked(now);
  while (g_support_errors.size() >= kMaxSupportErrors) g_support_errors.pop_front();
  record.created = now;
  g_support_errors.push_back({std::move(*account), std::move(record)});
}

std::optional<SupportDiagnostic> find_support_diagnostic(std::string_view thread_id,
                                                         const auth::personal::Uuid& error_id) {
  auto account = platform::current_account_id();
  if (!account) return std::nullopt;
  std::lock_guard lock(g_support_errors_mutex);
  drop_expired_locked(status_monotonic_now());
  for (const auto& kept : g_support_errors) {
    if (kept.account_id == *account && kept.record.thread_id == thread_id && kept.record.error_id == error_id) {
      return kept.record;
    }
  }
  return std::nullopt;
}

}  // namespace tavrin::status
