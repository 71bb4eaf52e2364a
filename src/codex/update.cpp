#include "codex/update.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "codex/config.hpp"
#include "core/crypto.hpp"
#include "core/encoding.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "platform/framework/app.hpp"

namespace tavrin::codex {

namespace {
namespace update_impl {

constexpr std::string_view kTrustedPrefix = "trusted comment: ";

struct MinisignKey {
  std::array<std::uint8_t, 8> key_id{};
  Bytes public_key;
};

struct MinisignSignature {
  bool prehashed = false;
  std::array<std::uint8_t, 8> key_id{};
  Bytes signature;
  std::string trusted_comment;
  Bytes global_signature;
};

std::vector<std::string_view> text_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// "untrusted comment: ...", then the base64 of "Ed", the key id and the 32-byte key.
std::optional<MinisignKey> parse_public_key(std::string_view text) {
  const auto lines = text_lines(text);
  if (lines.size() < 2) return std::nullopt;
  auto decoded = base64_decode(trim(lines[1]));
  if (!decoded || decoded->size() != 42 || (*decoded)[0] != 'E' || (*decoded)[1] != 'd') return std::nullopt;
  MinisignKey key;
  std::copy_n(decoded->begin() + 2, 8, key.key_id.begin());
  key.public_key.assign(decoded->begin() + 10, decoded->end());
  return key;
}

// "untrusted comment: ...", the base64 of the algorithm ("Ed" plain, "ED" over the BLAKE2b-512 of the
// data), key id and signature, "trusted comment: ...", and the base64 of the signature over both.
std::optional<MinisignSignature> parse_signature(std::string_view text) {
  const auto lines = text_lines(text);
  if (lines.size() < 4) return std::nullopt;
  auto first = base64_decode(trim(lines[1]));
  if (!first || first->size() != 74 || (*first)[0] != 'E') return std::nullopt;
  MinisignSignature signature;
  if ((*first)[1] == 'D') {
    signature.prehashed = true;
  } else if ((*first)[1] != 'd') {
    return std::nullopt;
  }
  std::copy_n(first->begin() + 2, 8, signature.key_id.begin());
  signature.signature.assign(first->begin() + 10, first->end());
  const std::string_view comment = trim(lines[2]);
  if (!comment.starts_with(kTrustedPrefix)) return std::nullopt;
  signature.trusted_comment = std::string(comment.substr(kTrustedPrefix.size()));
  auto global = base64_decode(trim(lines[3]));
  if (!global || global->size() != 64) return std::nullopt;
  signature.global_signature = std::move(*global);
  return signature;
}

bool verifies(const MinisignKey& key, const MinisignSignature& signature, std::string_view payload) {
  if (key.key_id != signature.key_id) return false;
  std::array<std::uint8_t, 64> digest{};
  ByteView message = byte_view(payload);
  if (signature.prehashed) {
    digest = blake2b512(message);
    message = digest;
  }
  if (!ed25519_verify(key.public_key, message, signature.signature)) return false;
  Bytes global = signature.signature;
  global.insert(global.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
  return ed25519_verify(key.public_key, global, signature.global_signature).has_value();
}

}  // namespace update_impl
}  // namespace

Result<std::string> decode_signature_text(std::string_view text) {
  auto decoded = base64_decode(text);
  if (!decoded) return fail("invalid update signature encoding");
  std::string out(decoded->begin(), decoded->end());
  if (!is_valid_utf8(out)) return fail("invalid update signature text");
  return out;
}

Result<nlohmann::json> update_platform_entry(const OfferedUpdate& update) {
  auto release = parse_json_strict(update.raw_json);
  if (release && release->is_object()) {
    auto platforms = release->find("platforms");
    if (platforms != release->end() && platforms->is_object()) {
      // nlohmann's object keeps its keys sorted, so the walk is in ascending key order.
      for (const auto& [key, entry] : platforms->items()) {
        if (!entry.is_object()) continue;
        auto signature = entry.find("signature");
        auto url = entry.find("url");
        if (signature != entry.end() && signature->is_string() && *signature == update.signature && url != entry.end() &&
            url->is_string() && *url == update.download_url) {
          return entry;
        }
      }
    }
  }
  return fail("missing platform requirements for this update");
}

Result<RuntimePackage> verify_runtime_requirement(const nlohmann::json& codex_runtime, std::string_view public_key,
                                                  std::string_view update_version, std::string_view update_signature) {
  const auto field = [&](const char* key) -> const nlohmann::json* {
    if (!codex_runtime.is_object()) return nullptr;
    auto it = codex_runtime.find(key);
    return it != codex_runtime.end() && it->is_string() ? &*it : nullptr;
  };
  const nlohmann::json* payload_field = field("payload");
  const nlohmann::json* signature_field = field("signature");
  if (payload_field == nullptr || signature_field == nullptr) {
    return fail("This update has no signed AI runtime requirements. Download the installer from Tavrin instead.");
  }
  const auto& payload = payload_field->get_ref<const std::string&>();
  const auto& signature_text = signature_field->get_ref<const std::string&>();
  if (payload.size() > kMaxRequirementPayload || signature_text.size() > kMaxRequirementSignature) {
    return fail("AI runtime requirements are too large");
  }
  TAVRIN_ASSIGN_OR_RETURN(std::string key_text, decode_signature_text(public_key));
  auto key = update_impl::parse_public_key(key_text);
  if (!key) return fail("invalid updater public key");
  TAVRIN_ASSIGN_OR_RETURN(std::string signature_decoded, decode_signature_text(signature_text));
  auto signature = update_impl::parse_signature(signature_decoded);
  if (!signature) return fail("invalid AI runtime requirement signature");
  if (!update_impl::verifies(*key, *signature, payload)) return fail("AI runtime requirement signature verification failed");

  auto requirement = parse_json_strict(payload);
  const auto invalid = [] { return fail("invalid signed AI runtime requirements"); };
  if (!requirement || !requirement->is_object()) return invalid();
  const nlohmann::json& r = *requirement;
  auto schema = r.find("schemaVersion");
  auto app_version = r.find("appVersion");
  auto artifact = r.find("artifactSignature");
  auto runtime = r.find("runtime");
  if (schema == r.end() || !schema->is_number_unsigned() || app_version == r.end() || !app_version->is_string() ||
      artifact == r.end() || !artifact->is_string() || runtime == r.end()) {
    return invalid();
  }
  auto package = runtime_package_from_json(*runtime);
  if (!package) return invalid();
  if (schema->get<uint64_t>() != 1 || *app_version != update_version || *artifact != update_signature) {
    return fail("AI runtime requirements do not match this Tavrin update");
  }
  TAVRIN_RETURN_IF_ERROR(validate_runtime_package(*package));
  return std::move(*package);
}

Task<Status> prepare_runtime_for_update(const platform::framework::AppHandle& app, OfferedUpdate update,
                                        std::string public_key) {
  auto entry = update_platform_entry(update);
  if (!entry) co_return fail(entry.error().what());
  if (public_key.empty()) co_return fail("missing updater public key");
  const nlohmann::json requirement = entry->value("codexRuntime", nlohmann::json());
  auto package = verify_runtime_requirement(requirement, public_key, update.version, update.signature);
  if (!package) co_return fail(package.error().what());
  auto layout = codex_runtime_root();
  if (!layout) co_return fail(layout.error().what());
  Task<Status> installing = install_runtime_package(app, layout->package_root, std::move(*package));
  co_return co_await std::move(installing);
}

}  // namespace tavrin::codex
