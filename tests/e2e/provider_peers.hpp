// The provider side of the managed-integration drives, started before the program so that the program's
// environment can name it: the HTTPS front on a test authority (tests/fakes/managed_provider_front.mjs),
// which logs every request, with the reference MCP server behind it or Rerod's own tools in it, and the
// MCP SDK's authorization server behind the same front where the provider signs in by OAuth.
//
//   ProviderPeers peers({.provider = ProviderPeers::Provider::rerod});
//   if (peers.missing) TAVRIN_PEER_MISSING(*peers.missing);
//   env.merge(peers.program_env());
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/process.hpp"

namespace tavrin::e2e {

struct ProviderPeers {
  enum class Provider {
    reference,  // the reference server, as GitHub's and Linear's origin
    rerod,      // Rerod's tools, signed in with the program's client metadata document
    linear,     // Linear's issue tools, connected by API key at its own host name (reached through TAVRIN_RESOLVE)
  };
  struct Options {
    Provider provider = Provider::reference;
    // The authorization server answers every path but /mcp; Rerod always has it.
    bool oauth = false;
    // The `expires_in` seconds of a code exchange's grant.
    int expires_in = 3600;
  };

  explicit ProviderPeers(Options options);
  ProviderPeers() : ProviderPeers(Options{}) {}
  ~ProviderPeers();
  ProviderPeers(const ProviderPeers&) = delete;
  ProviderPeers& operator=(const ProviderPeers&) = delete;

  std::string origin() const { return "https://localhost:" + std::to_string(front_port); }
  // The program's variables naming the front as the provider's origin and trusting its certificate.
  std::map<std::string, std::string> program_env() const;
  // Every request the front saw, in order: {"method", "path", "authorization", "protocolVersion",
  // "contentType", "body"} (and "status", "answer" for the authorization server's).
  std::vector<nlohmann::json> requests() const;
  // The params of every tools/call that reached the provider, in order.
  std::vector<nlohmann::json> tool_calls() const;
  // How the front answers /mcp from now on: "" forwards, "hang", "hold-call", "401", "rpc-error".
  void set_mode(const std::string& mode) const;

  Provider provider;
  std::optional<std::string> missing;
  std::filesystem::path dir, log, mode_file;
  std::uint16_t front_port = 0;
  std::optional<platform::ChildProcess> reference, authorization, front;
};

}  // namespace tavrin::e2e
