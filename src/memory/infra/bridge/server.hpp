// The memory bridge: the loopback HTTPS API through which the agent's memory tools reach the memory
// stores. Every route sits behind the signed-request check, which admits only requests sealed under the
// bridge's shared secret.
#pragma once

#include <memory>
#include <string_view>

#include "core/error.hpp"
#include "ipc/ipc_http.hpp"
#include "local_tls/transport.hpp"

namespace tavrin::memory::infra::bridge {

// The key made from the secret (64 hexadecimal characters), an empty replay store with a randomly seeded
// hash, and its lock. Errors of parse_ipc_key: "Invalid IPC secret", "Invalid IPC key".
[[nodiscard]] Result<std::shared_ptr<ipc::SignedRequestState>> new_signed_request_state(std::string_view secret);

// The bridge's route table, /healthz and the routes under /v1/memory/, wrapped whole in the
// signed-request check under `secret`; fails with the secret's error when it does not parse.
[[nodiscard]] Result<local_tls::LocalService> build_memory_router(std::string_view secret);

}  // namespace tavrin::memory::infra::bridge
