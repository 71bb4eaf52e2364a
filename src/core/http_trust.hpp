// The certificates an HTTP client's connections trust, parsed once and shared by all of them. Left to itself,
// curl parses its CA file again for every new connection (a system bundle: tens of milliseconds) or a blob
// (which also makes it drop the system's roots). Private to the HTTP client.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <curl/curl.h>

#include "core/error.hpp"

namespace tavrin::http_client_impl {

// Parsed certificates, immutable once made; the connections that use them hold them.
class TrustAnchors;

// The certificates of `extra_pem` (PEM, any number; may be empty) and, when `system_file` is not empty, those of
// that file, curl's CA bundle (one that cannot be read adds nothing: the system's folder of roots still serves).
[[nodiscard]] Result<std::shared_ptr<const TrustAnchors>> make_trust_anchors(std::string_view extra_pem,
                                                                            const std::string& system_file);

// A CURLOPT_SSL_CTX_FUNCTION taking the `const TrustAnchors*` given as CURLOPT_SSL_CTX_DATA: the new
// connection's certificate store finds its issuers among the anchors, and holds them for as long as it lives.
CURLcode use_trust_anchors(CURL* easy, void* ssl_ctx, void* anchors);

}  // namespace tavrin::http_client_impl
