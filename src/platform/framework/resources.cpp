#include "platform/framework/resources.hpp"

namespace tavrin::platform::framework {

std::uint32_t ResourceTable::add_erased(std::type_index type, std::shared_ptr<void> value) {
  std::lock_guard lock(mutex_);
  const std::uint32_t rid = next_rid_++;
  entries_.emplace(rid, std::make_pair(type, std::move(value)));
  return rid;
}

std::shared_ptr<void> ResourceTable::get_erased(std::type_index type, std::uint32_t rid) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(rid);
  if (it == entries_.end() || it->second.first != type) return nullptr;
  return it->second.second;
}

bool ResourceTable::close(std::uint32_t rid) {
  std::lock_guard lock(mutex_);
  return entries_.erase(rid) > 0;
}

std::size_t ResourceTable::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace tavrin::platform::framework
