// The agent runtime an app update needs: the update feed's platform entry carries a requirement signed
// with the updater's key and bound to that update's artifact; once verified, its runtime package is
// installed beside the running one, which is left alone.
//
//   TAVRIN_ASSIGN_OR_RETURN(RuntimePackage package,
//                           verify_runtime_requirement(entry["codexRuntime"], pubkey, version, signature));
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "codex/install.hpp"
#include "core/error.hpp"
#include "core/runtime.hpp"

namespace tavrin::codex {

inline constexpr std::size_t kMaxRequirementPayload = 16384;
inline constexpr std::size_t kMaxRequirementSignature = 4096;

// What prepare_runtime_for_update reads of an offered update.
struct OfferedUpdate {
  std::string version;
  std::string download_url;
  std::string signature;  // of the update artifact
  std::string raw_json;   // the release document
};

// Standard base64, then UTF-8: "invalid update signature encoding" or "invalid update signature text".
[[nodiscard]] Result<std::string> decode_signature_text(std::string_view text);

// The platform entry of the release document whose `signature` and `url` are the update's, the first by
// key order; "missing platform requirements for this update" when there is none.
[[nodiscard]] Result<nlohmann::json> update_platform_entry(const OfferedUpdate& update);

// Checks the signed requirement (`codexRuntime` of the platform entry, null when missing) against the
// updater's public key and the update, and answers the runtime package it names.
[[nodiscard]] Result<RuntimePackage> verify_runtime_requirement(const nlohmann::json& codex_runtime,
                                                                std::string_view public_key,
                                                                std::string_view update_version,
                                                                std::string_view update_signature);

// The whole preparation: entry, key, verification, install of the package.
Task<Status> prepare_runtime_for_update(const platform::framework::AppHandle& app, OfferedUpdate update,
                                        std::string public_key);

}  // namespace tavrin::codex
