// A provider registry of a test's own, kept in memory instead of the app database's secret store.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "database/app/secret_store.hpp"
#include "models/providers/registry.hpp"
#include "support/memory_secret_store.hpp"

namespace tavrin::models::providers::test_support {

using MemorySecretStore = tavrin::test::MemorySecretStore;

class MemoryProviderStore {
 public:
  MemoryProviderStore()
      : registry_(std::make_unique<ProviderStore>(
            [store = store_]() -> Task<Result<std::shared_ptr<const database::app::SecretStore>>> {
              if (store->refuse_open) co_return fail("could not open the app database: closed for the test");
              co_return std::shared_ptr<const database::app::SecretStore>(store);
            })) {}

  struct Store : MemorySecretStore {
    bool refuse_open = false;
  };

  ProviderStore& registry() const { return *registry_; }
  std::optional<std::string> stored() const {
    auto it = store_->values.find("providers");
    if (it == store_->values.end()) return std::nullopt;
    return it->second;
  }
  // Written behind the registry's back: what has read it already keeps what it read.
  void put(std::string text) const { store_->values["providers"] = std::move(text); }
  MemorySecretStore& memory() const { return *store_; }
  void refuse_open(bool refuse) const { store_->refuse_open = refuse; }

 private:
  std::shared_ptr<Store> store_ = std::make_shared<Store>();
  std::unique_ptr<ProviderStore> registry_;
};

}  // namespace tavrin::models::providers::test_support
