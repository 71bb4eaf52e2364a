// A window's resource table: objects that a command hands to the window's interface as a number (a
// resource id, "rid") and that later commands of that window take back by that number. The table lives
// as long as its window.
//
//   std::uint32_t rid = window.resources()->add(std::make_shared<PendingDownload>(...));
//   auto download = window.resources()->get<PendingDownload>(rid);  // null: gone or another type
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <typeindex>
#include <utility>

namespace tavrin::platform::framework {

class ResourceTable {
 public:
  template <class T>
  std::uint32_t add(std::shared_ptr<T> value) {
    return add_erased(typeid(T), std::static_pointer_cast<void>(std::move(value)));
  }
  // Null when no resource has that id or it holds another type.
  template <class T>
  std::shared_ptr<T> get(std::uint32_t rid) const {
    return std::static_pointer_cast<T>(get_erased(typeid(T), rid));
  }
  // Removes the resource; false when there was none.
  bool close(std::uint32_t rid);
  std::size_t size() const;

 private:
  std::uint32_t add_erased(std::type_index type, std::shared_ptr<void> value);
  std::shared_ptr<void> get_erased(std::type_index type, std::uint32_t rid) const;

  mutable std::mutex mutex_;
  // Guarded by mutex_. Ids are never reused within a table.
  std::uint32_t next_rid_ = 1;
  std::map<std::uint32_t, std::pair<std::type_index, std::shared_ptr<void>>> entries_;
};

}  // namespace tavrin::platform::framework
