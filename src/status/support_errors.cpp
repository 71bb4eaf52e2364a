#include "status/support_errors.hpp"

#include <deque>
#include <mutex>
#include <utility>

#include "platform/account_context.hpp"

namespace tavrin::status {
namespace {

struct AccountSupportError {
  std::string account_id;
  SupportErrorRecord record;
};

std::mutex g_support_errors_mutex;
std::deque<AccountSupportError> g_support_errors;  // oldest first, guarded by g_support_errors_mutex

}  // namespace

void record_support_error(SupportErrorRecord record) {
  auto account = platform::current_account_id();
  if (!account) return;
  std::lock_guard lock(g_support_errors_mutex);
  g_support_errors.push_back({std::move(*account), std::move(record)});
  while (g_support_errors.size() > kMaxSupportErrors) g_support_errors.pop_front();
}

std::optional<SupportErrorRecord> find_recent_support_error(std::string_view thread_id,
                                                            const auth::personal::Uuid& error_id) {
  auto account = platform::current_account_id();
  if (!account) return std::nullopt;
  std::lock_guard lock(g_support_errors_mutex);
  for (const auto& kept : g_support_errors) {
    if (kept.account_id == *account && kept.record.thread_id == thread_id && kept.record.error_id == error_id) {
      return kept.record;
    }
  }
  return std::nullopt;
}

}  // namespace tavrin::status
