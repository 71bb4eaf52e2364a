// The desktop process's local certificate authority and the two server certificates it issues for
// 127.0.0.1: made in memory on first use, never written to disk, new in every run. Loopback servers present
// the service certificate; clients trust the authority alone.
//
//   HttpServerOptions options{.tls = local_tls_server_identity()};
//   TAVRIN_ASSIGN_OR_RETURN(HttpClientConfig config, local_tls_client_builder(std::getenv("TAVRIN_ROUTER_CA")));
#pragma once

#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/http_client.hpp"
#include "core/http_server.hpp"

namespace tavrin::local_tls {

// One certificate with its key pair. The private key stays in memory and is never logged.
struct LocalCertificate {
  std::string certificate_der;
  std::string certificate_pem;
  std::string private_key_pkcs8_der;
  std::string private_key_pem;  // PKCS#8
};

struct LocalTlsMaterial {
  LocalCertificate ca;            // "Tavrin local CA"
  LocalCertificate service;       // "Tavrin local service", presented by the program's loopback servers
  LocalCertificate model_server;  // "Tavrin local model server", handed to the llama.cpp servers
};

// Made on the first call (once per process, whatever the thread) and the same afterwards. A failure to
// make a key or a certificate stops the process with the step's message.
const LocalTlsMaterial& local_tls_material();

// The authority's certificate as PEM with CR LF line ends: what child processes are given to trust.
std::string local_ca_pem();

// The identity every loopback server of the process presents: the service certificate alone (the
// authority is not sent) and its key.
TlsServerIdentity local_tls_server_identity();

// A client configuration whose only trust anchor is the one certificate in `pem` (neither the system's
// roots nor the environment's extra CA file): https only, no redirects, no proxy, no fixed addresses,
// TLS 1.2 or later. The caller adds its time-outs and builds the client.
// Fails with "Invalid local TLS trust anchor. Restart Tavrin." unless `pem` holds exactly one certificate.
[[nodiscard]] Result<HttpClientConfig> local_tls_client_builder(std::string_view pem);

// The preset of the program's clients for remote HTTPS services with the system's roots. A failure to
// build it is a defect: the process stops with "secure HTTP client". `ca_files`: the process's extra CA file
// record, which keeps the file's certificates once read.
HttpClientConfig https_client_preset();
HttpClient shared_https_client(std::shared_ptr<ExtraCaFiles> ca_files);

}  // namespace tavrin::local_tls
