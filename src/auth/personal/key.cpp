#include "auth/personal/key.hpp"

#include <mutex>

#include <nlohmann/json.hpp>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include "auth/auth_analytics.hpp"
#include "auth/dpop/proof.hpp"
#include "auth/personal/pending_keys.hpp"
#include "core/crypto.hpp"
#include "core/encoding.hpp"
#include "core/free_with.hpp"
#include "core/ids.hpp"
#include "core/secret_wipe.hpp"
#include "database/app/personal_enrollment.hpp"

namespace tavrin::auth::personal {

// ---- The record ---------------------------------------------------------------------------------------

Key::Key(Key&& other) noexcept
    : kind(other.kind), material(std::move(other.material)), public_xy(std::move(other.public_xy)) {
  wipe_secret_pair(other);
}

Key& Key::operator=(const Key& other) {
  if (this != &other) {
    wipe_secret_pair(*this);
    kind = other.kind;
    material = other.material;
    public_xy = other.public_xy;
  }
  return *this;
}

Key& Key::operator=(Key&& other) noexcept {
  if (this != &other) {
    wipe_secret_pair(*this);
    kind = other.kind;
    material = std::move(other.material);
    public_xy = std::move(other.public_xy);
    wipe_secret_pair(other);
  }
  return *this;
}

Key::~Key() { wipe_secret_pair(*this); }

void wipe_secret_pair(Key& key) noexcept {
  wipe_string(key.material);
  wipe_string(key.public_xy);
}

namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view kind_name(KeyKind kind) {
  switch (kind) {
    case KeyKind::Software:
      return "Software";
    case KeyKind::Enclave:
      return "Enclave";
    case KeyKind::Platform:
      return "Platform";
  }
  return "Software";
}

Error unreadable_key(std::string_view why) { return Error("invalid device key: " + std::string(why)); }

Result<std::pair<KeyKind, std::string>> read_material(const Json& value) {
  if (!value.is_object() || value.size() != 1) return std::unexpected(unreadable_key("material"));
  const auto only = value.begin();
  KeyKind kind;
  if (only.key() == "Software") {
    kind = KeyKind::Software;
  } else if (only.key() == "Enclave") {
    kind = KeyKind::Enclave;
  } else if (only.key() == "Platform") {
    kind = KeyKind::Platform;
  } else {
    return std::unexpected(unreadable_key("unknown variant"));
  }
  if (!only.value().is_string()) return std::unexpected(unreadable_key("variant without text"));
  return std::pair{kind, only.value().get<std::string>()};
}

}  // namespace

void write_key_json(const Key& key, Json& out) {
  out = Json::object();
  Json material = Json::object();
  material[std::string(kind_name(key.kind))] = key.material;
  out["material"] = std::move(material);
  out["public_xy"] = key.public_xy;
}

Result<Key> read_key_json(const Json& value) {
  const Json* material = nullptr;
  const Json* public_xy = nullptr;
  if (value.is_object()) {
    // The parser has already refused repeated members.
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (it.key() == "material") material = &it.value();
      if (it.key() == "public_xy") public_xy = &it.value();
    }
  } else if (value.is_array() && value.size() == 2) {
    material = &value[0];
    public_xy = &value[1];
  } else {
    return std::unexpected(unreadable_key("not a record"));
  }
  if (material == nullptr) return std::unexpected(unreadable_key("missing field `material`"));
  if (public_xy == nullptr) return std::unexpected(unreadable_key("missing field `public_xy`"));
  TAVRIN_ASSIGN_OR_RETURN(auto variant, read_material(*material));
  if (!public_xy->is_string()) return std::unexpected(unreadable_key("public_xy"));
  return Key(variant.first, std::move(variant.second), public_xy->get<std::string>());
}

std::string_view key_failure_type(std::string_view failure_text) noexcept {
  if (failure_text == kKeyStoreLockedText) return "locked";
  if (failure_text == kKeyLostText) return "missing";
  return "failed";
}

// ---- The platform key store -----------------------------------------------------------------------------

namespace {

// Linux has no platform key store: the TPM base services answer "TPM not found".
class NoPlatformKeyStore final : public PlatformKeyStore {
 public:
  DeviceInfo tpm_device_info() override { return {0x8028400F, 0}; }
  KeyStoreStatus open_provider(std::string_view, KeyStoreHandle&) override { return 0x80090013; }
  KeyStoreStatus create_persisted_key(KeyStoreHandle, std::string_view, KeyStoreHandle&) override {
    return 0x80090029;
  }
  KeyStoreStatus set_export_policy(KeyStoreHandle, std::uint32_t) override { return 0x80090029; }
  KeyStoreStatus finalize_key(KeyStoreHandle) override { return 0x80090029; }
  KeyStoreStatus open_key(KeyStoreHandle, std::string_view, KeyStoreHandle&) override { return 0x80090016; }
  KeyStoreStatus export_public_blob(KeyStoreHandle, std::size_t, Bytes&) override { return 0x80090029; }
  KeyStoreStatus sign_hash(KeyStoreHandle, ByteView, std::size_t, Bytes&) override { return 0x80090029; }
  KeyStoreStatus delete_key(KeyStoreHandle) override { return 0x80090029; }
  void free_object(KeyStoreHandle) override {}
};

}  // namespace

PlatformKeyStore& platform_key_store() {
  // Stateless: it answers every call with the same status.
  static NoPlatformKeyStore none;
  return none;
}

// ---- Analytics ------------------------------------------------------------------------------------------

std::optional<KeyFailureReport> key_failure_report(const AuthAnalytics* analytics) {
  if (analytics == nullptr) return std::nullopt;
  auto sink = analytics->key_store();
  if (!sink || !sink->capture_context || !sink->capture) return std::nullopt;
  auto context = sink->capture_context();
  if (!context) return std::nullopt;
  return KeyFailureReport{std::move(*sink), std::move(*context)};
}

bool record_key_store_failure(const KeyFailureReport& report, std::string_view operation,
                              std::string_view failure_type) {
  nlohmann::json properties = nlohmann::json::object();
  properties["operation"] = std::string(operation);
  properties["failure_type"] = std::string(failure_type);
  return report.analytics.capture(report.context, properties);
}

// ---- Status classes -------------------------------------------------------------------------------------

namespace {

bool is_locked_status(KeyStoreStatus s) { return s == 0x80090022 || s == 0x8009002E || s == 0x80280921; }
bool is_key_absent_status(KeyStoreStatus s) { return s == 0x80090011 || s == 0x80090016; }
bool is_no_platform_status(KeyStoreStatus s) {
  return s == 0x80284008 || s == 0x8028400F || s == 0x80284010 || s == 0x80290405 || s == 0x80090029 ||
         s == 0x80090035;
}
bool is_provider_absent_status(KeyStoreStatus s) {
  return s == 0x80090011 || s == 0x80090013 || s == 0x80090017 || s == 0x8009001E;
}
bool is_key_integrity_status(KeyStoreStatus s) { return (s & 0xFFFFF0BFu) == 0x8028009Fu; }

constexpr KeyStoreStatus kBadAlgorithm = 0x80090008;

Error locked() { return Error(std::string(kKeyStoreLockedText)); }
Error missing() { return Error(std::string(kKeyLostText)); }
Error failed() { return Error(std::string(kSigningFailedText)); }

enum class Stage { provider, create, export_policy, finalize };

// Nothing: fall back to a software key.
std::optional<Error> map_platform_key_status(Stage stage, KeyStoreStatus status) {
  if (is_no_platform_status(status)) return std::nullopt;
  if (stage == Stage::provider) {
    if (is_provider_absent_status(status)) return std::nullopt;
    return is_locked_status(status) ? locked() : failed();
  }
  if (status == kBadAlgorithm) {
    if (stage == Stage::export_policy) return failed();
    return std::nullopt;
  }
  return is_locked_status(status) ? locked() : failed();
}

// Frees a handle when it goes out of scope, unless released.
class HandleGuard {
 public:
  HandleGuard(PlatformKeyStore& store, KeyStoreHandle handle) : store_(store), handle_(handle) {}
  HandleGuard(const HandleGuard&) = delete;
  HandleGuard& operator=(const HandleGuard&) = delete;
  ~HandleGuard() {
    if (held_) store_.free_object(handle_);
  }
  KeyStoreHandle get() const { return handle_; }
  void release() { held_ = false; }

 private:
  PlatformKeyStore& store_;
  KeyStoreHandle handle_;
  bool held_ = true;
};

Result<KeyStoreHandle> open_platform_key(PlatformKeyStore& store, KeyStoreHandle provider,
                                         std::string_view identifier) {
  auto canonical = database::app::canonical_uuid(identifier);
  if (!canonical) return std::unexpected(missing());
  KeyStoreHandle key = 0;
  const std::string name = std::string(kPlatformKeyPrefix) + *canonical;
  const KeyStoreStatus status = store.open_key(provider, name, key);
  if (status == 0) return key;
  if (is_key_absent_status(status)) return std::unexpected(missing());
  return std::unexpected(is_locked_status(status) ? locked() : failed());
}

constexpr std::size_t kEccPublicBlobSize = 72;
constexpr std::uint32_t kEcs1Magic = 0x31534345;

std::uint32_t read_le32(const Bytes& b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) | static_cast<std::uint32_t>(b[at + 1]) << 8 |
         static_cast<std::uint32_t>(b[at + 2]) << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

Result<Bytes> export_platform_public_key(PlatformKeyStore& store, KeyStoreHandle key) {
  Bytes blob;
  const KeyStoreStatus status = store.export_public_blob(key, kEccPublicBlobSize, blob);
  if (status == 0 && blob.size() == kEccPublicBlobSize && read_le32(blob, 0) == kEcs1Magic &&
      read_le32(blob, 4) == 32) {
    return Bytes(blob.begin() + 8, blob.end());
  }
  if (status != 0 && is_locked_status(status)) return std::unexpected(locked());
  return std::unexpected(failed());
}

struct CreatedPlatformKey {
  std::string identifier;
  Bytes public_xy;
};

// Nothing: no usable platform key store, use a software key.
Result<std::optional<CreatedPlatformKey>> create_platform_key(PlatformKeyStore& store) {
  const auto info = store.tpm_device_info();
  if (info.status != 0) {
    if (info.status == 0x80284008 || info.status == 0x8028400F || info.status == 0x80284010) return std::nullopt;
    return std::unexpected(is_locked_status(info.status) ? locked() : failed());
  }
  if (info.tpm_version == 1) return std::nullopt;

  KeyStoreHandle provider_handle = 0;
  if (KeyStoreStatus s = store.open_provider(kPlatformProviderName, provider_handle); s != 0) {
    if (auto error = map_platform_key_status(Stage::provider, s)) return std::unexpected(std::move(*error));
    return std::nullopt;
  }
  HandleGuard provider(store, provider_handle);

  const std::string identifier = new_uuid_v4();
  const std::string name = std::string(kPlatformKeyPrefix) + identifier;
  TAVRIN_RETURN_IF_ERROR(track_pending_key(identifier, std::nullopt));

  KeyStoreHandle key_handle = 0;
  if (KeyStoreStatus s = store.create_persisted_key(provider.get(), name, key_handle); s != 0) {
    database::app::remove_pending_personal_key(identifier);
    if (auto error = map_platform_key_status(Stage::create, s)) return std::unexpected(std::move(*error));
    return std::nullopt;
  }
  HandleGuard key(store, key_handle);
  if (KeyStoreStatus s = store.set_export_policy(key.get(), 0); s != 0) {
    database::app::remove_pending_personal_key(identifier);
    if (auto error = map_platform_key_status(Stage::export_policy, s)) return std::unexpected(std::move(*error));
    return std::nullopt;
  }
  if (KeyStoreStatus s = store.finalize_key(key.get()); s != 0) {
    key.release();
    store.free_object(key_handle);
    // A key that exists after all keeps its entry, so that it is retired later.
    auto reopened = open_platform_key(store, provider.get(), identifier);
    if (reopened) {
      store.free_object(*reopened);
    } else if (reopened.error().message() == kKeyLostText) {
      database::app::remove_pending_personal_key(identifier);
    }
    if (auto error = map_platform_key_status(Stage::finalize, s)) return std::unexpected(std::move(*error));
    return std::nullopt;
  }
  TAVRIN_ASSIGN_OR_RETURN(Bytes public_xy, export_platform_public_key(store, key.get()));
  return CreatedPlatformKey{identifier, std::move(public_xy)};
}

// ---- Software keys --------------------------------------------------------------------------------------

// PKCS#8 PrivateKeyInfo around an RFC 5915 ECPrivateKey without curve parameters, 138 bytes.
constexpr std::uint8_t kPkcs8Head[] = {0x30, 0x81, 0x87, 0x02, 0x01, 0x00, 0x30, 0x13, 0x06, 0x07, 0x2A, 0x86,
                                       0x48, 0xCE, 0x3D, 0x02, 0x01, 0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D,
                                       0x03, 0x01, 0x07, 0x04, 0x6D, 0x30, 0x6B, 0x02, 0x01, 0x01, 0x04, 0x20};
constexpr std::uint8_t kPkcs8PublicTag[] = {0xA1, 0x44, 0x03, 0x42, 0x00};
constexpr std::size_t kPkcs8Size = sizeof(kPkcs8Head) + 32 + sizeof(kPkcs8PublicTag) + 65;
static_assert(kPkcs8Size == 138);


Result<Key> create_software_key() {
  std::unique_ptr<EVP_PKEY, FreeWith<EVP_PKEY_free>> pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!pkey) return std::unexpected(failed());
  BIGNUM* raw_scalar = nullptr;
  if (EVP_PKEY_get_bn_param(pkey.get(), OSSL_PKEY_PARAM_PRIV_KEY, &raw_scalar) != 1) return std::unexpected(failed());
  std::unique_ptr<BIGNUM, FreeWith<BN_clear_free>> scalar(raw_scalar);
  std::uint8_t point[65];
  std::size_t point_len = 0;
  if (EVP_PKEY_get_octet_string_param(pkey.get(), OSSL_PKEY_PARAM_PUB_KEY, point, sizeof(point), &point_len) != 1 ||
      point_len != 65 || point[0] != 0x04) {
    return std::unexpected(failed());
  }
  Bytes document(kPkcs8Size);
  std::copy(std::begin(kPkcs8Head), std::end(kPkcs8Head), document.begin());
  const std::size_t scalar_at = sizeof(kPkcs8Head);
  if (BN_bn2binpad(scalar.get(), document.data() + scalar_at, 32) != 32) {
    wipe_bytes(std::move(document));
    return std::unexpected(failed());
  }
  std::copy(std::begin(kPkcs8PublicTag), std::end(kPkcs8PublicTag), document.begin() + scalar_at + 32);
  std::copy(point, point + 65, document.begin() + scalar_at + 32 + sizeof(kPkcs8PublicTag));

  // Read back as a signing key, so that a document no reader accepts is never stored.
  auto reread = EcdsaP256Key::from_pkcs8_der(document);
  bool usable = false;
  if (reread) {
    auto reread_point = reread->public_key_point();
    usable = reread_point && std::equal(reread_point->begin(), reread_point->end(), point);
  }
  if (!usable) {
    wipe_bytes(std::move(document));
    return std::unexpected(failed());
  }
  Key key(KeyKind::Software, base64url_encode(document), base64url_encode(ByteView(point + 1, 64)));
  wipe_bytes(std::move(document));
  return key;
}

using Signature = std::array<std::uint8_t, 64>;

Result<Signature> sign_with_software_key(const Key& key, ByteView message) {
  auto decoded = base64url_decode(key.material, Base64Padding::forbidden);
  if (!decoded) return std::unexpected(missing());
  Bytes document = std::move(*decoded);
  auto signing_key = EcdsaP256Key::from_pkcs8_der(document);
  wipe_bytes(std::move(document));
  if (!signing_key) return std::unexpected(missing());
  auto point = signing_key->public_key_point();
  if (!point || point->size() != 65 ||
      base64url_encode(ByteView(point->data() + 1, 64)) != key.public_xy) {
    return std::unexpected(missing());
  }
  auto signature = signing_key->sign(message);
  if (!signature) return std::unexpected(failed());
  return *signature;
}

Result<Signature> sign_with_platform_key(PlatformKeyStore& store, std::string_view identifier,
                                         const dpop::PublicJwk& expected, ByteView message) {
  KeyStoreHandle provider_handle = 0;
  if (KeyStoreStatus s = store.open_provider(kPlatformProviderName, provider_handle); s != 0) {
    return std::unexpected(is_locked_status(s) ? locked() : failed());
  }
  HandleGuard provider(store, provider_handle);
  TAVRIN_ASSIGN_OR_RETURN(KeyStoreHandle key_handle, open_platform_key(store, provider.get(), identifier));
  HandleGuard key(store, key_handle);
  TAVRIN_ASSIGN_OR_RETURN(Bytes public_xy, export_platform_public_key(store, key.get()));
  const ByteView xy(public_xy);
  if (base64url_encode(xy.first(32)) != expected.x || base64url_encode(xy.subspan(32)) != expected.y) {
    return std::unexpected(missing());
  }
  const auto digest = sha256(message);
  Bytes out;
  const KeyStoreStatus status = store.sign_hash(key.get(), ByteView(digest.data(), digest.size()), 64, out);
  if (is_key_integrity_status(status)) return std::unexpected(missing());
  if (status == 0 && out.size() == 64) {
    Signature signature;
    std::copy(out.begin(), out.end(), signature.begin());
    return signature;
  }
  if (status != 0 && is_locked_status(status)) return std::unexpected(locked());
  return std::unexpected(failed());
}

}  // namespace

// ---- Operations -----------------------------------------------------------------------------------------

Result<Key> create_device_key(PlatformKeyStore& store, const AuthAnalytics* analytics) {
  auto report = key_failure_report(analytics);
  auto created = [&]() -> Result<Key> {
    TAVRIN_ASSIGN_OR_RETURN(auto platform_key, create_platform_key(store));
    if (platform_key) {
      return Key(KeyKind::Platform, std::move(platform_key->identifier), base64url_encode(platform_key->public_xy));
    }
    return create_software_key();
  }();
  if (!created && report) {
    (void)record_key_store_failure(*report, "create", key_failure_type(created.error().message()));
  }
  return created;
}

Result<Signature> sign_with_device_key(const dpop::DpopSigner& signer, ByteView message) {
  auto report = key_failure_report(signer.analytics.get());
  auto signed_message = [&]() -> Result<Signature> {
    if (!signer.key) return std::unexpected(missing());
    switch (signer.key->kind) {
      case KeyKind::Software:
        return sign_with_software_key(*signer.key, message);
      case KeyKind::Enclave:
        return std::unexpected(missing());
      case KeyKind::Platform:
        return sign_with_platform_key(signer.key_store != nullptr ? *signer.key_store : platform_key_store(),
                                      signer.key->material, signer.jwk, message);
    }
    return std::unexpected(failed());
  }();
  if (!signed_message && report) {
    (void)record_key_store_failure(*report, "sign", key_failure_type(signed_message.error().message()));
  }
  return signed_message;
}

std::pair<std::string, std::string> device_key_public_coordinates(const dpop::DpopSigner& signer) {
  return {signer.jwk.x, signer.jwk.y};
}

Status delete_platform_key(std::string_view identifier, PlatformKeyStore& store) {
  KeyStoreHandle provider_handle = 0;
  if (KeyStoreStatus s = store.open_provider(kPlatformProviderName, provider_handle); s != 0) {
    return std::unexpected(is_locked_status(s) ? locked() : failed());
  }
  HandleGuard provider(store, provider_handle);
  auto key = open_platform_key(store, provider.get(), identifier);
  if (!key) {
    if (key.error().message() == kKeyLostText) return {};
    return std::unexpected(std::move(key).error());
  }
  const KeyStoreStatus status = store.delete_key(*key);
  if (status == 0) return {};
  store.free_object(*key);
  return std::unexpected(is_locked_status(status) ? locked() : failed());
}

std::string protected_credential_error_text(bool locked_store) {
  return std::string(locked_store ? kKeyStoreLockedText : kProtectedCredentialUnreadable);
}

}  // namespace tavrin::auth::personal
