// The provider registry of a test kept in memory instead of the app database's secret store.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "database/app/secret_store.hpp"
#include "models/providers/registry.hpp"
#include "models/routing/snapshot.hpp"
#include "support/memory_secret_store.hpp"

namespace tavrin::models::providers::test_support {

using MemorySecretStore = tavrin::test::MemorySecretStore;

// Empties the process's provider id set through the registry's own forgetting, whatever it held.
inline void forget_provider_ids() {
  while (provider_id_set().state != ProviderIdSet::State::none) {
    const ProviderIdSet held = provider_id_set();
    forget_provider_id(held.ids.empty() ? std::string("local") : held.ids.front());
  }
}

// Points the registry at a fresh memory store for the scope's life.
class ScopedProviderStore {
 public:
  ScopedProviderStore() {
    forget_provider_ids();
    auto store = store_;
    set_provider_store_for_testing(
        [store]() -> Task<Result<std::shared_ptr<const database::app::SecretStore>>> {
          if (store->refuse_open) co_return fail("could not open the app database: closed for the test");
          co_return std::shared_ptr<const database::app::SecretStore>(store);
        });
  }
  ~ScopedProviderStore() {
    set_provider_store_for_testing(nullptr);
    forget_provider_ids();
  }
  ScopedProviderStore(const ScopedProviderStore&) = delete;
  ScopedProviderStore& operator=(const ScopedProviderStore&) = delete;

  struct Store : MemorySecretStore {
    bool refuse_open = false;
  };

  std::optional<std::string> stored() const {
    auto it = store_->values.find("providers");
    if (it == store_->values.end()) return std::nullopt;
    return it->second;
  }
  // Written behind the registry's back, so the routing snapshot must be read again.
  void put(std::string text) const {
    store_->values["providers"] = std::move(text);
    routing::forget_routing_snapshot();
  }
  MemorySecretStore& memory() const { return *store_; }
  void refuse_open(bool refuse) const {
    store_->refuse_open = refuse;
    routing::forget_routing_snapshot();
  }

 private:
  std::shared_ptr<Store> store_ = std::make_shared<Store>();
};

}  // namespace tavrin::models::providers::test_support
