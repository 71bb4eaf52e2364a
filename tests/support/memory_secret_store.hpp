// A secret store kept in memory, with switches that make its reads or writes fail.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "database/app/secret_store.hpp"

namespace tavrin::test {

class MemorySecretStore : public database::app::SecretStore {
 public:
  Task<Result<std::optional<std::string>>> read_secret(std::string key) const override {
    if (broken_reads) co_return fail("Could not read a stored credential");
    auto it = values.find(key);
    co_return it == values.end() ? std::nullopt : std::optional<std::string>(it->second);
  }
  Task<Status> set_secret(std::string key, std::string value) const override {
    if (broken_writes) co_return fail("Could not store a credential");
    values[key] = value;
    ++writes;
    co_return Status{};
  }
  Task<Status> remove_secret(std::string key) const override {
    values.erase(key);
    co_return Status{};
  }
  mutable std::map<std::string, std::string> values;
  mutable int writes = 0;
  bool broken_reads = false;
  bool broken_writes = false;
};

}  // namespace tavrin::test
