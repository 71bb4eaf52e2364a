// A platform key store in memory for device key tests: scripted statuses per call, keys that exist
// only after finalisation, and a count of handles not yet freed.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "auth/auth_analytics.hpp"
#include "auth/personal/key.hpp"
#include "core/crypto.hpp"

namespace tavrin::auth::personal::testing {

class FakeKeyStore final : public PlatformKeyStore {
 public:
  // Scripted answers; 0 is success.
  DeviceInfo info{0, 2};
  KeyStoreStatus provider_status = 0;
  KeyStoreStatus create_status = 0;
  KeyStoreStatus policy_status = 0;
  KeyStoreStatus finalize_status = 0;
  bool failed_finalize_keeps_key = false;
  std::optional<KeyStoreStatus> open_status;  // instead of looking the key up
  KeyStoreStatus sign_status = 0;
  std::size_t signature_size = 64;
  KeyStoreStatus delete_status = 0;

  // Persisted keys by name, with their public x || y.
  std::map<std::string, Bytes> keys;
  std::vector<Bytes> signed_digests;
  std::uint32_t export_policy = 1;

  DeviceInfo tpm_device_info() override { return info; }
  KeyStoreStatus open_provider(std::string_view name, KeyStoreHandle& provider) override {
    if (provider_status != 0) return provider_status;
    provider_name = std::string(name);
    provider = open_handle("");
    return 0;
  }
  KeyStoreStatus create_persisted_key(KeyStoreHandle, std::string_view name, KeyStoreHandle& key) override {
    if (create_status != 0) return create_status;
    key = open_handle(std::string(name));
    return 0;
  }
  KeyStoreStatus set_export_policy(KeyStoreHandle, std::uint32_t value) override {
    export_policy = value;
    return policy_status;
  }
  KeyStoreStatus finalize_key(KeyStoreHandle key) override {
    if (finalize_status == 0 || failed_finalize_keeps_key) persist(name_of(key));
    return finalize_status;
  }
  KeyStoreStatus open_key(KeyStoreHandle, std::string_view name, KeyStoreHandle& key) override {
    if (open_status) return *open_status;
    if (!keys.contains(std::string(name))) return 0x80090011;
    key = open_handle(std::string(name));
    return 0;
  }
  KeyStoreStatus export_public_blob(KeyStoreHandle key, std::size_t capacity, Bytes& blob) override {
    const Bytes& xy = keys.at(name_of(key));
    blob = {0x45, 0x43, 0x53, 0x31, 32, 0, 0, 0};
    blob.insert(blob.end(), xy.begin(), xy.end());
    if (blob.size() > capacity) return 0x80090028;
    return 0;
  }
  KeyStoreStatus sign_hash(KeyStoreHandle, ByteView digest, std::size_t, Bytes& signature) override {
    signed_digests.emplace_back(digest.begin(), digest.end());
    if (sign_status != 0) return sign_status;
    signature.assign(signature_size, 0x5a);
    return 0;
  }
  KeyStoreStatus delete_key(KeyStoreHandle key) override {
    if (delete_status != 0) return delete_status;
    keys.erase(name_of(key));
    open_.erase(key);
    return 0;
  }
  void free_object(KeyStoreHandle handle) override { open_.erase(handle); }

  std::size_t open_handles() const { return open_.size(); }
  std::string provider_name;

  // A persisted key under `identifier`, as an earlier run would have left it.
  void persist(const std::string& name) {
    auto key = EcdsaP256Key::generate();
    auto point = key->public_key_point();
    keys[name] = Bytes(point->begin() + 1, point->end());
  }

 private:
  KeyStoreHandle open_handle(std::string name) {
    const KeyStoreHandle handle = ++next_;
    open_[handle] = std::move(name);
    return handle;
  }
  std::string name_of(KeyStoreHandle handle) const { return open_.at(handle); }

  KeyStoreHandle next_ = 0;
  std::map<KeyStoreHandle, std::string> open_;
};

// Records the key-store failure events handed to its analytics, which the test gives the operations.
class RecordedKeyStoreEvents {
 public:
  RecordedKeyStoreEvents() {
    analytics_->set_key_store(KeyStoreAnalytics{
        .capture_context = [] { return std::optional<CaptureContextRef>(CaptureContextRef{}); },
        .capture =
            [this](const CaptureContextRef&, const nlohmann::json& properties) {
              std::lock_guard lock(mutex_);
              events_.push_back(properties.at("operation").get<std::string>() + "/" +
                                properties.at("failure_type").get<std::string>());
              return true;
            },
    });
  }
  RecordedKeyStoreEvents(const RecordedKeyStoreEvents&) = delete;
  RecordedKeyStoreEvents& operator=(const RecordedKeyStoreEvents&) = delete;

  std::vector<std::string> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  const std::shared_ptr<AuthAnalytics>& analytics() const { return analytics_; }

 private:
  std::shared_ptr<AuthAnalytics> analytics_ = std::make_shared<AuthAnalytics>();
  mutable std::mutex mutex_;
  std::vector<std::string> events_;
};

}  // namespace tavrin::auth::personal::testing
