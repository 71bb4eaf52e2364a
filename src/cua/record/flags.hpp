// The shared flags that tie one recording's threads and tasks together (the stop request, the shutdown),
// each shared by reference count.
#pragma once

#include <atomic>
#include <memory>

namespace tavrin::cua::record {

using SharedFlag = std::shared_ptr<std::atomic<bool>>;
inline SharedFlag new_flag() { return std::make_shared<std::atomic<bool>>(false); }

}  // namespace tavrin::cua::record
