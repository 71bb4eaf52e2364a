#include "codex/update.hpp"

#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "codex/host_locks.hpp"
#include "core/crypto.hpp"
#include "core/encoding.hpp"
#include "core/files.hpp"
#include "core/runtime.hpp"
#include "platform/framework/app.hpp"
#include "support/scoped_env.hpp"

namespace tavrin::codex {
namespace {
using nlohmann::json;

// A minisign key pair made for the test, writing the published text forms.
class MinisignSigner {
 public:
  MinisignSigner() {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    EVP_PKEY_keygen_init(ctx);
    EVP_PKEY_keygen(ctx, &key_);
    EVP_PKEY_CTX_free(ctx);
    std::size_t length = public_.size();
    EVP_PKEY_get_raw_public_key(key_, public_.data(), &length);
  }
  ~MinisignSigner() { EVP_PKEY_free(key_); }

  // base64 of the public key text, as the updater configuration holds it.
  std::string public_key_setting() const {
    Bytes raw = {'E', 'd'};
    raw.insert(raw.end(), key_id_.begin(), key_id_.end());
    raw.insert(raw.end(), public_.begin(), public_.end());
    return base64_encode(to_bytes("untrusted comment: minisign public key\n" + base64_encode(raw) + "\n"));
  }
  // base64 of the signature text over `data`.
  std::string sign(std::string_view data, bool prehashed = true, std::string trusted = "timestamp:1") const {
    Bytes message(data.begin(), data.end());
    if (prehashed) {
      auto digest = blake2b512(byte_view(data));
      message.assign(digest.begin(), digest.end());
    }
    const Bytes signature = raw_sign(message);
    Bytes first = {'E', static_cast<std::uint8_t>(prehashed ? 'D' : 'd')};
    first.insert(first.end(), key_id_.begin(), key_id_.end());
    first.insert(first.end(), signature.begin(), signature.end());
    Bytes global_message = signature;
    global_message.insert(global_message.end(), trusted.begin(), trusted.end());
    const Bytes global = raw_sign(global_message);
    return base64_encode(to_bytes("untrusted comment: signature\n" + base64_encode(first) + "\ntrusted comment: " + trusted +
                                  "\n" + base64_encode(global) + "\n"));
  }

 private:
  Bytes raw_sign(const Bytes& message) const {
    Bytes out(64);
    std::size_t length = out.size();
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key_);
    EVP_DigestSign(ctx, out.data(), &length, message.data(), message.size());
    EVP_MD_CTX_free(ctx);
    return out;
  }
  EVP_PKEY* key_ = nullptr;
  std::array<std::uint8_t, 32> public_{};
  std::array<std::uint8_t, 8> key_id_{1, 2, 3, 4, 5, 6, 7, 8};
};

const std::string kVersion = "2.0.0";
const std::string kArtifactSignature = "artifact-signature";

json requirement_payload(std::string version = kVersion, std::string artifact = kArtifactSignature) {
  return {{"schemaVersion", 1},
          {"appVersion", std::move(version)},
          {"artifactSignature", std::move(artifact)},
          {"runtime", {{"version", "0.166.0"}, {"target", std::string(build_runtime_target())}, {"sha256", std::string(64, 'a')}}}};
}

TEST(CodexUpdateRequirement, VerifiesTheSignedRequirementOfThisUpdate) {
  MinisignSigner signer;
  const std::string key = signer.public_key_setting();
  const auto signed_requirement = [&](const std::string& payload, bool prehashed = true) {
    return json{{"payload", payload}, {"signature", signer.sign(payload, prehashed)}};
  };
  const std::string payload = requirement_payload().dump();

  for (bool prehashed : {true, false}) {
    auto package = verify_runtime_requirement(signed_requirement(payload, prehashed), key, kVersion, kArtifactSignature);
    ASSERT_TRUE(package) << package.error().what();
    EXPECT_EQ(package->version, "0.166.0");
  }
  // White space after the object is allowed.
  EXPECT_TRUE(verify_runtime_requirement(signed_requirement(payload + "\n "), key, kVersion, kArtifactSignature));

  MinisignSigner stranger;
  json forged = signed_requirement(payload);
  forged["signature"] = stranger.sign(payload);
  json tampered = signed_requirement(payload);
  tampered["payload"] = requirement_payload("2.0.1").dump();
  std::string at_limit = payload + std::string(kMaxRequirementPayload - payload.size(), ' ');

  struct Case {
    std::string name;
    json requirement;
    std::string key;
    std::string expected;  // empty: passes
  };
  const std::string no_requirement =
      "This update has no signed AI runtime requirements. Download the installer from Tavrin instead.";
  const std::vector<Case> cases = {
      {"missing", json(nullptr), key, no_requirement},
      {"payload not text", json{{"payload", 1}, {"signature", "x"}}, key, no_requirement},
      {"payload at the limit", signed_requirement(at_limit), key, ""},
      {"payload past the limit", json{{"payload", at_limit + " "}, {"signature", "x"}}, key,
       "AI runtime requirements are too large"},
      {"signature past the limit", json{{"payload", payload}, {"signature", std::string(kMaxRequirementSignature + 1, 'A')}},
       key, "AI runtime requirements are too large"},
      {"key not base64", signed_requirement(payload), "***", "invalid update signature encoding"},
      {"key not utf-8", signed_requirement(payload), base64_encode(Bytes{0xff, 0xfe}), "invalid update signature text"},
      {"key not minisign", signed_requirement(payload), base64_encode(to_bytes("just text")), "invalid updater public key"},
      {"signature not minisign", json{{"payload", payload}, {"signature", base64_encode(to_bytes("a\nb\nc\nd"))}}, key,
       "invalid AI runtime requirement signature"},
      {"another key", forged, key, "AI runtime requirement signature verification failed"},
      {"tampered payload", tampered, key, "AI runtime requirement signature verification failed"},
      {"not a requirement", signed_requirement(R"({"schemaVersion":1})"), key, "invalid signed AI runtime requirements"},
      {"other app version", signed_requirement(requirement_payload("1.9.0").dump()), key,
       "AI runtime requirements do not match this Tavrin update"},
      {"other artifact", signed_requirement(requirement_payload(kVersion, "other").dump()), key,
       "AI runtime requirements do not match this Tavrin update"},
  };
  for (const auto& c : cases) {
    auto result = verify_runtime_requirement(c.requirement, c.key, kVersion, kArtifactSignature);
    if (c.expected.empty()) {
      EXPECT_TRUE(result) << c.name << ": " << result.error().what();
    } else {
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error().what(), c.expected) << c.name;
    }
  }

  json bad_runtime = requirement_payload();
  bad_runtime["runtime"]["target"] = "x86_64-pc-windows-msvc";
  auto refused = verify_runtime_requirement(signed_requirement(bad_runtime.dump()), key, kVersion, kArtifactSignature);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().what(), "invalid Codex runtime requirement");
}

TEST(CodexUpdateRequirement, PicksThePlatformEntryOfTheOfferedArtifact) {
  const json release = {{"version", kVersion},
                        {"platforms",
                         {{"linux-x86_64", {{"signature", kArtifactSignature}, {"url", "https://u/b"}, {"codexRuntime", "b"}}},
                          {"darwin-aarch64", {{"signature", kArtifactSignature}, {"url", "https://u/b"}, {"codexRuntime", "a"}}},
                          {"windows-x86_64", {{"signature", "other"}, {"url", "https://u/b"}}}}}};
  OfferedUpdate update{kVersion, "https://u/b", kArtifactSignature, release.dump()};
  auto entry = update_platform_entry(update);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->at("codexRuntime"), "a") << "the first key in order wins";

  for (OfferedUpdate other : {OfferedUpdate{kVersion, "https://u/c", kArtifactSignature, release.dump()},
                              OfferedUpdate{kVersion, "https://u/b", "nope", release.dump()},
                              OfferedUpdate{kVersion, "https://u/b", kArtifactSignature, R"({"platforms":[]})"}}) {
    auto missing = update_platform_entry(other);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().what(), "missing platform requirements for this update");
  }
}

TEST(CodexUpdatePreparation, InstallsTheVerifiedPackageBesideTheRunningOne) {
  test::TempDir temp;
  test::ScopedEnv data("XDG_DATA_HOME", temp.path().string());
  Runtime runtime;  // the application's; stopped after it, before the folder goes back
  runtime.start(1);
  platform::framework::AppBuilder builder(platform::framework::AppConfig{});
  builder.bridge(false).executor(runtime.executor());
  builder.manage(std::make_shared<CodexHostLocks>());  // the install's lock, as the start-up gives it
  auto app = std::move(builder).build();
  ASSERT_TRUE(app) << app.error().what();

  MinisignSigner signer;
  const std::string payload = requirement_payload().dump();
  const json release = {{"platforms",
                         {{"linux-x86_64",
                           {{"signature", kArtifactSignature},
                            {"url", "https://u/b"},
                            {"codexRuntime", {{"payload", payload}, {"signature", signer.sign(payload)}}}}}}}};
  const OfferedUpdate update{kVersion, "https://u/b", kArtifactSignature, release.dump()};
  const auto prepare = [&](std::string key) {
    return run_current_thread(prepare_runtime_for_update(app->handle(), update, std::move(key)));
  };
  EXPECT_EQ(prepare("").error().what(), "missing updater public key");

  // The required version is already there: the install finds it and nothing is downloaded.
  const auto folder = temp.path() / "Tavrin" / "codex" / "runtime" / "0.166.0";
  std::filesystem::create_directories(folder / "bin");
  ASSERT_TRUE(atomic_write_file(folder / "bin" / "codex", std::string_view("#!/bin/sh\n")));
  ASSERT_TRUE(atomic_write_file(folder / "codex-package.json",
                                json{{"layoutVersion", 1}, {"version", "0.166.0"}, {"target", std::string(build_runtime_target())},
                                     {"entrypoint", "bin/codex"}}.dump()));
  Status prepared = prepare(signer.public_key_setting());
  EXPECT_TRUE(prepared) << prepared.error().what();
}

}  // namespace
}  // namespace tavrin::codex
