// The on-device llama.cpp servers as their starters and callers see them: which port each role uses
// (all speak HTTPS on 127.0.0.1), the one API key of this process that all of them require, the one
// HTTP client that talks to them (trusting only the local authority, never through a proxy), where the
// managed runtime program lives and whether it may be started (its verification receipt).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tavrin {
class HttpClient;
}

namespace tavrin::models {

enum class LocalServerRole { chat = 0, embed = 1, asr = 2 };

// "chat", "embed", "asr".
std::string_view local_server_role_name(LocalServerRole role);

// The port named by environment variable `name`, read at every call: trimmed, an optional "+", then
// 0 to 65535 in decimal. Unset or not UTF-8 gives `fallback` silently; anything else that does not
// parse gives `fallback` after a warning on standard error.
std::uint16_t env_port(std::string_view name, std::uint16_t fallback);

// The port of the role's latest start in this process, else TAVRIN_CHAT_PORT / TAVRIN_EMBED_PORT /
// TAVRIN_ASR_PORT, else 41101 / 41102 / 41104.
std::uint16_t local_server_port_number(LocalServerRole role);
// "https://127.0.0.1:<port>" for a role as local_server_port_number gives it.
std::string local_server_origin(LocalServerRole role);
// Records where a server of the role was started; entries are never removed.
void record_local_endpoint(LocalServerRole role, std::uint16_t port);

// 64 lowercase hexadecimal characters from the system's random source, made once per process.
const std::string& local_api_key();
// The key when `origin` is, byte for byte, the origin of a recorded server; none otherwise.
std::optional<std::string> local_server_api_key(std::string_view origin);

// The one client for the local servers: the local authority as its only trust anchor, TLS 1.2 or
// newer, no proxy of any kind, no redirects, 300 s per request unless the request sets its own; the extra CA
// file is not trusted here. Made by the first call.
const HttpClient& local_http_client();

// The managed runtime: `llama/llama-server` in the app data root, or none without an app data root.
inline constexpr std::string_view kLlamaServerFileName = "llama-server";
std::optional<std::filesystem::path> llama_server_path();
// The runtime folder, `llama` in the app data root.
std::optional<std::filesystem::path> llama_runtime_dir();

// The receipt the installer writes beside the runtime, and the digest it must hold.
inline constexpr std::string_view kRuntimeReceiptFileName = ".tavrin-archive-sha256";
inline constexpr std::string_view kRuntimeVersionFileName = "llama-server.version";
inline constexpr std::string_view kPinnedRuntimeBuild = "b10739";
// SHA-256 (lowercase hex) of the pinned llama.cpp release archive: the installer's pinned digest.
std::string pinned_runtime_archive_digest();
bool runtime_receipt_matches(const std::filesystem::path& runtime_dir, std::string_view expected_digest);
// None when `program` may be started; the reinstall message when it is the managed runtime and its
// receipt does not name `expected_digest`.
std::optional<std::string> verify_runtime_binary(const std::filesystem::path& program, std::string_view expected_digest);
inline constexpr std::string_view kRuntimeReinstallMessage =
    "The local AI runtime requires a verified reinstall. Use Reinstall runtime in System Status.";

}  // namespace tavrin::models
