// The device signing key: the key that signs every proof-of-possession token this device sends to the
// maker cloud. It lives in the platform key store when the machine has one (only its identifier is
// stored), else it is a software P-256 key kept, as a PKCS#8 document, inside the stored credential.
// Every failure is one of three texts; key-store failures are reported to product analytics.
//
//   TAVRIN_ASSIGN_OR_RETURN(Key key, create_device_key());
//   TAVRIN_ASSIGN_OR_RETURN(auto signature, sign_with_device_key(signer, byte_view(input)));
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "core/bytes.hpp"
#include "core/error.hpp"

namespace tavrin::auth {
class AuthAnalytics;
}

namespace tavrin::auth::dpop {
struct DpopSigner;
}

namespace tavrin::auth::personal {

inline constexpr std::string_view kKeyStoreLockedText = "Unlock the device key store and retry cloud access";
inline constexpr std::string_view kKeyLostText = "The enrolled signing key was lost. Sign in again for cloud access";
inline constexpr std::string_view kSigningFailedText =
    "Cloud signing failed. Try again or check your device security settings.";
inline constexpr std::string_view kProtectedCredentialUnreadable = "The protected credential is unreadable";

// Where the private key is: the software key's document itself, a kind this program never creates
// (carried through unchanged), or the identifier of a key persisted in the platform key store.
enum class KeyKind { Software, Enclave, Platform };

// The stored device key record. Both texts are secret-bearing and are wiped whenever a Key is dropped,
// overwritten or moved from.
struct Key {
  KeyKind kind = KeyKind::Software;
  std::string material;   // the variant's text
  std::string public_xy;  // base64url (unpadded) of x || y, 64 bytes

  Key() = default;
  Key(KeyKind k, std::string m, std::string p) : kind(k), material(std::move(m)), public_xy(std::move(p)) {}
  Key(const Key& other) = default;
  Key(Key&& other) noexcept;
  Key& operator=(const Key& other);
  Key& operator=(Key&& other) noexcept;
  ~Key();

  friend bool operator==(const Key&, const Key&) = default;
};

// Wipes the material text, then public_xy (the wipe-on-drop of Key).
void wipe_secret_pair(Key& key) noexcept;

// {"material":{"<variant>":"<text>"},"public_xy":"<text>"}.
void write_key_json(const Key& key, nlohmann::ordered_json& out);
// The object (members in any order, unknown ones skipped) or the two-element array form.
[[nodiscard]] Result<Key> read_key_json(const nlohmann::ordered_json& value);

// "locked", "missing" or "failed", by exact comparison with the three texts.
std::string_view key_failure_type(std::string_view failure_text) noexcept;

// ---- The platform key store -------------------------------------------------------------------------
// The calls device keys need of a platform key store, with its 32-bit status codes. Linux has none:
// the default store reports that no TPM is present, so new keys are software keys. Tests put a fake in.

using KeyStoreStatus = std::uint32_t;
using KeyStoreHandle = std::uint64_t;

inline constexpr std::string_view kPlatformProviderName = "Microsoft Platform Crypto Provider";
inline constexpr std::string_view kPlatformKeyPrefix = "Tavrin.Personal.v2.";

class PlatformKeyStore {
 public:
  virtual ~PlatformKeyStore() = default;

  struct DeviceInfo {
    KeyStoreStatus status = 0;
    std::uint32_t tpm_version = 2;  // 1 for TPM 1.2
  };
  virtual DeviceInfo tpm_device_info() = 0;
  // Every handle handed out must be given back to free_object, except a key consumed by delete_key.
  virtual KeyStoreStatus open_provider(std::string_view provider_name, KeyStoreHandle& provider) = 0;
  // Silent: a store that would have to prompt answers with a locked status.
  virtual KeyStoreStatus create_persisted_key(KeyStoreHandle provider, std::string_view key_name,
                                              KeyStoreHandle& key) = 0;
  // "Export Policy" = value.
  virtual KeyStoreStatus set_export_policy(KeyStoreHandle key, std::uint32_t value) = 0;
  virtual KeyStoreStatus finalize_key(KeyStoreHandle key) = 0;
  virtual KeyStoreStatus open_key(KeyStoreHandle provider, std::string_view key_name, KeyStoreHandle& key) = 0;
  // The "ECCPUBLICBLOB" export into a buffer of `capacity` bytes; `blob` gets the bytes written.
  virtual KeyStoreStatus export_public_blob(KeyStoreHandle key, std::size_t capacity, Bytes& blob) = 0;
  virtual KeyStoreStatus sign_hash(KeyStoreHandle key, ByteView digest, std::size_t capacity, Bytes& signature) = 0;
  // Success consumes the key handle.
  virtual KeyStoreStatus delete_key(KeyStoreHandle key) = 0;
  virtual void free_object(KeyStoreHandle handle) = 0;
};

// The platform's key store. Linux has none: it reports that no TPM is present. A test hands its own
// store to the operations below.
PlatformKeyStore& platform_key_store();

// ---- Analytics ----------------------------------------------------------------------------------------
// The analytics capture context, taken before an operation and handed back when its failure is
// recorded. Opaque here: the analytics registration made at start-up produces and consumes it.
struct CaptureContextRef {
  std::shared_ptr<const void> context;
};

struct KeyStoreAnalytics {
  // Nothing when analytics has not been set up or events may not be recorded now.
  std::function<std::optional<CaptureContextRef>()> capture_context;
  // Hands "personal_v2_key_store_failure" {operation, failure_type} to analytics; true when handed over.
  std::function<bool(const CaptureContextRef&, const nlohmann::json& properties)> capture;
};
// The analytics and its capture context, taken before an operation from the analytics the operation reports
// to; none without analytics, or when events may not be recorded now.
struct KeyFailureReport {
  KeyStoreAnalytics analytics;
  CaptureContextRef context;
};
std::optional<KeyFailureReport> key_failure_report(const AuthAnalytics* analytics);
bool record_key_store_failure(const KeyFailureReport& report, std::string_view operation,
                              std::string_view failure_type);

// ---- Operations -----------------------------------------------------------------------------------------

// A new key: in the key store when it has a usable TPM 2.0, else a software key. A failure is reported to
// `analytics` (none: not reported).
[[nodiscard]] Result<Key> create_device_key(PlatformKeyStore& store = platform_key_store(),
                                            const AuthAnalytics* analytics = nullptr);
// The 64-byte ECDSA P-256 signature (r || s) over SHA-256 of `message`, a platform key's in the signer's
// key store; a failure is reported to the signer's analytics.
[[nodiscard]] Result<std::array<std::uint8_t, 64>> sign_with_device_key(const dpop::DpopSigner& signer,
                                                                      ByteView message);
// Fresh copies of the signer's x and y texts.
std::pair<std::string, std::string> device_key_public_coordinates(const dpop::DpopSigner& signer);
// Deletes a platform key; a key that no longer exists (or an identifier that is no UUID) counts as deleted.
[[nodiscard]] Status delete_platform_key(std::string_view identifier, PlatformKeyStore& store = platform_key_store());
// The text for a protected file that could not be opened.
std::string protected_credential_error_text(bool locked);

}  // namespace tavrin::auth::personal
