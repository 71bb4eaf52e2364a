// The artifact capability gate: an artifact shown in the interface may call the assistant's tools only
// through capabilities recorded for it. A capability is one method (a tool name, a network host or an
// action) of one artifact of one chat thread; its state lives in `artifact_grants`. Granted lets a call
// through; revoked, or undecided for a method whose first use needs the user's approval, refuses it with
// "approval_required:<class>:<method>"; an undecided method that needs no approval is granted on first use.
//
// Artifact key: "<thread id>::<artifact id>", split at the first "::".
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.hpp"
#include "core/runtime.hpp"

namespace tavrin::database::app {
class AppDatabase;
}

namespace tavrin::chat {

struct ArtifactKeyParts {
  std::string thread_id;
  std::string artifact_id;
};

// Before the first "::" the thread, after it (further "::" included) the artifact; a key without "::"
// is all thread and an empty artifact id.
ArtifactKeyParts split_artifact_key(std::string_view key);

// Each operation takes the app database it works in, or why there is none.

// Records "granted" or "revoked" for the capability now. Fails with the database error's text.
[[nodiscard]] Task<Status> record_artifact_grant_state(std::string artifact_key, std::string method, std::string state,
                                                       Result<database::app::AppDatabase> database);

// The gate, for a non-empty artifact key: none to allow, else the refusal text. A database that cannot
// be reached counts as undecided.
[[nodiscard]] Task<std::optional<std::string>> check_artifact_grant(std::string artifact_key, std::string method,
                                                                    std::string class_word, bool needs_approval,
                                                                    Result<database::app::AppDatabase> database);

// The commands' bodies: the granted methods in ascending byte order; an explicit grant or revoke.
[[nodiscard]] Task<Result<std::vector<std::string>>> list_artifact_grants(
    std::string artifact_key, Result<database::app::AppDatabase> database);
[[nodiscard]] Task<Status> grant_artifact_capability(std::string artifact_key, std::string method,
                                                     Result<database::app::AppDatabase> database);
[[nodiscard]] Task<Status> revoke_artifact_capability(std::string artifact_key, std::string method,
                                                      Result<database::app::AppDatabase> database);

// What an artifact's tool call asks for: `http.get` the host of its `url` ("network", no approval);
// `tavrin.execute` its `method` argument, any other tool its name, classed "read" or "write" by the
// method's words, approval needed on first use for "write".
struct ArtifactCapability {
  std::string method;
  std::string class_word;
  bool needs_approval = true;
};
ArtifactCapability classify_artifact_capability(std::string_view tool_name, const nlohmann::json& arguments);

// "read" or "write" for a method text by its words.
std::string_view classify_artifact_method(std::string_view method);

// The host of a URL as the URL standard parses it: for web schemes percent-decoded and in lower case, a
// host of numbers as its dotted IPv4 address, IPv6 in brackets in its shortest form; empty when the text
// is no URL or has no valid host. A name beyond ASCII is written as its IDNA (punycode) name.
std::string url_host(std::string_view url);

// The checks of a tool call made by an artifact, before it may run: the names refused to artifacts, the
// tool catalogue (`is_listed_tool`; `http.get` passes without it), the artifact key, then the gate.
// None: the tool may run; else the text the call fails with.
[[nodiscard]] Task<std::optional<std::string>> gate_artifact_tool_call(
    std::string name, nlohmann::json arguments, std::optional<std::string> artifact_key,
    std::function<bool(std::string_view)> is_listed_tool, Result<database::app::AppDatabase> database);

}  // namespace tavrin::chat
