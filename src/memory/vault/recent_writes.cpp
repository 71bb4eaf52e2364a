#include "memory/vault/recent_writes.hpp"

#include <system_error>

#include "core/bytes.hpp"
#include "core/crypto.hpp"

namespace tavrin::memory::vault {

namespace fs = std::filesystem;

namespace {

fs::path recent_key(const fs::path& path) {
  std::error_code ec;
  fs::path canonical = fs::canonical(path, ec);
  return ec ? path : canonical;
}

}  // namespace

void RecentWrites::mark(const fs::path& path, std::string_view text) {
  fs::path key = recent_key(path);
  RecentWrite entry{clock_->monotonic_now(), sha256_hex(byte_view(text))};
  std::lock_guard lock(mutex_);
  entries_.insert_or_assign(std::move(key), std::move(entry));
}

std::optional<RecentWrite> RecentWrites::find(const fs::path& path) const {
  fs::path key = recent_key(path);
  std::lock_guard lock(mutex_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

void RecentWrites::prune(std::chrono::steady_clock::time_point before) {
  std::lock_guard lock(mutex_);
  std::erase_if(entries_, [before](const auto& entry) { return entry.second.at < before; });
}

}  // namespace tavrin::memory::vault
