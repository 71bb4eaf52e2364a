// One request of the HTTP client checked and set up as a curl handle: its method, URL and headers, the
// certificates its connections trust, its proxy and its body.
#include "core/http_client_engine.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>

#include <arpa/inet.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>

#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "core/files.hpp"
#include "core/log.hpp"
#include "core/secret_wipe.hpp"

namespace tavrin::http_client_impl {

// The bytes a token may hold, by value: each header name of each request is checked.
constexpr std::array<bool, 256> kTokenChars = [] {
  std::array<bool, 256> table{};
  for (int c = 'a'; c <= 'z'; ++c) table[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) table[c] = true;
  for (int c = '0'; c <= '9'; ++c) table[c] = true;
  for (char c : std::string_view("!#$%&'*+-.^_`|~")) table[static_cast<unsigned char>(c)] = true;
  return table;
}();

bool is_token_char(char c) { return kTokenChars[static_cast<unsigned char>(c)]; }

bool is_token(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), is_token_char);
}

bool is_header_value(std::string_view value) {
  // Line breaks or NUL would let a value smuggle in headers of its own.
  return std::none_of(value.begin(), value.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

// The origin and host of a valid URL; paths and queries may carry secrets, so they never reach an error
// text.
Result<UrlParts> parse_url_parts(const std::string& url) {
  CURLU* handle = curl_url();
  if (!handle) return fail("out of memory", "transport");
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> owner(handle, curl_url_cleanup);
  if (curl_url_set(handle, CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
    return fail("invalid URL", "invalid_request");
  }
  char* scheme = nullptr;
  char* host = nullptr;
  char* port = nullptr;
  curl_url_get(handle, CURLUPART_SCHEME, &scheme, 0);
  curl_url_get(handle, CURLUPART_HOST, &host, 0);
  curl_url_get(handle, CURLUPART_PORT, &port, 0);
  UrlParts parts;
  parts.host = host ? host : "";
  parts.origin = fmt::format("{}://{}", scheme ? scheme : "", parts.host);
  if (port) parts.origin += fmt::format(":{}", port);
  parts.scheme = scheme ? scheme : "";
  char* effective = nullptr;
  if (curl_url_get(handle, CURLUPART_PORT, &effective, CURLU_DEFAULT_PORT) == CURLUE_OK && effective != nullptr) {
    parts.port = static_cast<std::uint16_t>(std::strtoul(effective, nullptr, 10));
  }
  curl_free(effective);
  curl_free(scheme);
  curl_free(host);
  curl_free(port);
  return parts;
}

// The same, remembered by the client for the next request to that URL. A URL that may carry a credential
// (a user name or password, a query) is not kept beyond its request.
Result<UrlParts> url_parts(ClientState& client, const std::string& url) {
  if (may_carry_credential(url)) return parse_url_parts(url);
  {
    std::lock_guard lock(client.parts_mutex);
    if (auto it = client.url_parts.find(url); it != client.url_parts.end()) return it->second;
  }
  TAVRIN_ASSIGN_OR_RETURN(UrlParts parts, parse_url_parts(url));
  std::lock_guard lock(client.parts_mutex);
  if (client.url_parts.size() >= kRememberedUrls) client.url_parts.clear();
  client.url_parts.emplace(url, parts);
  return parts;
}

Status check_pem_certificates(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!bio) return fail("out of memory");
  int count = 0;
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    X509_free(cert);
    ++count;
  }
  BIO_free(bio);
  if (count == 0) return fail("extra CA: no certificate in the PEM text");
  return {};
}

bool is_loopback_host(std::string_view host) {
  if (host.size() == 9 && strncasecmp(host.data(), "localhost", 9) == 0) return true;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  const std::string address(host);
  unsigned char bytes[16] = {};
  if (inet_pton(AF_INET, address.c_str(), bytes) == 1) return bytes[0] == 127;
  return inet_pton(AF_INET6, address.c_str(), bytes) == 1 && is_loopback_ipv6(bytes);
}

EnvironmentTrust environment_ca_trust(BuildKind build, std::string_view host) {
  if (build == BuildKind::development) return EnvironmentTrust::everywhere;
  return is_loopback_host(host) ? EnvironmentTrust::loopback_peers : EnvironmentTrust::nowhere;
}

// The error texts name the variables, which is where the program's values come from.
Result<std::string> read_environment_ca(const HttpEnvironment& environment) {
  if (environment.extra_ca_file.empty()) return std::string();
  Result<std::string> pem = read_file(environment.extra_ca_file, kMaxEnvironmentCaBytes);
  if (!pem) return fail("TAVRIN_EXTRA_CA_FILE cannot be read: " + std::string(pem.error().what()));
  TAVRIN_RETURN_IF_ERROR(check_pem_certificates(*pem), "TAVRIN_EXTRA_CA_FILE");
  return pem;
}

}  // namespace tavrin::http_client_impl

namespace tavrin {

ExtraCaFiles::Version ExtraCaFiles::version_of(const std::string& path) {
  struct stat info{};
  if (::stat(path.c_str(), &info) != 0) return {};
  return {.present = true,
          .device = info.st_dev,
          .inode = info.st_ino,
          .size = static_cast<std::int64_t>(info.st_size),
          .modified_ns = std::int64_t{info.st_mtim.tv_sec} * 1'000'000'000 + info.st_mtim.tv_nsec,
          .changed_ns = std::int64_t{info.st_ctim.tv_sec} * 1'000'000'000 + info.st_ctim.tv_nsec};
}

Result<std::string> ExtraCaFiles::pem_for(const std::string& path) {
  const Version version = version_of(path);
  std::lock_guard lock(mutex_);
  auto found = files_.find(path);
  if (found != files_.end() && found->second.version == version) {
    if (found->second.pem) return *found->second.pem;
    return fail(found->second.problem);
  }
  Result<std::string> pem = http_client_impl::read_environment_ca(HttpEnvironment{.extra_ca_file = path});
  Known& known = files_[path];
  known.version = version;
  if (pem) {
    known.pem = *pem;
    return pem;
  }
  known.problem = pem.error().what();
  if (!known.pem) return pem;
  print_stderr_line(fmt::format("{}; the certificates read from it before stay in force until it can be read again",
                                known.problem));
  return *known.pem;
}

}  // namespace tavrin

namespace tavrin::http_client_impl {

Result<std::string> environment_ca_for_client(const HttpEnvironment& environment) {
  if (environment.extra_ca_file.empty()) return std::string();
  if (!environment.ca_files) return read_environment_ca(environment);
  return environment.ca_files->pem_for(environment.extra_ca_file);
}

Status apply_environment(HttpClientConfig& config, const HttpEnvironment& environment) {
  if (config.environment_addresses && !environment.resolve.empty()) {
    std::string_view rest(environment.resolve);
    while (!rest.empty()) {
      const std::size_t end = rest.find_first_of(", ");
      const std::string_view entry = rest.substr(0, end);
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
      if (entry.empty()) continue;
      const std::size_t first = entry.find(':');
      const std::size_t second = first == std::string_view::npos ? first : entry.find(':', first + 1);
      unsigned port = 0;
      const std::string_view port_text =
          second == std::string_view::npos ? std::string_view() : entry.substr(first + 1, second - first - 1);
      auto [ptr, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
      if (second == std::string_view::npos || ec != std::errc() || ptr != port_text.data() + port_text.size() ||
          port == 0 || port > 65535) {
        return fail("TAVRIN_RESOLVE: invalid entry");
      }
      std::string_view address = entry.substr(second + 1);
      // The connect-to form names a port after the address: "host:443:127.0.0.1:8443", "host:443:[::1]:8443".
      unsigned connect_port = 0;
      std::optional<std::string_view> connect_text;
      if (address.starts_with('[')) {
        const std::size_t close = address.find(']');
        if (close != std::string_view::npos && close + 1 < address.size() && address[close + 1] == ':')
          connect_text = address.substr(close + 2);
        if (close != std::string_view::npos) address = address.substr(1, close - 1);
      } else if (const std::size_t colon = address.find(':');
                 colon != std::string_view::npos && address.find(':', colon + 1) == std::string_view::npos) {
        connect_text = address.substr(colon + 1);
        address = address.substr(0, colon);
      }
      if (connect_text) {
        auto [end, failed] = std::from_chars(connect_text->data(), connect_text->data() + connect_text->size(), connect_port);
        if (failed != std::errc() || end != connect_text->data() + connect_text->size() || connect_port == 0 ||
            connect_port > 65535)
          return fail("TAVRIN_RESOLVE: invalid entry");
      }
      config.fixed_addresses.push_back({std::string(entry.substr(0, first)), static_cast<std::uint16_t>(port),
                                        std::string(address), static_cast<std::uint16_t>(connect_port)});
    }
  }
  return {};
}

// The client's parsed trust, with or without the environment's certificates, made on first use: the extra
// certificates and, unless the configuration leaves them out, the system's roots from curl's CA file.
Result<const TrustAnchors*> trust_anchors_for(ClientState& client, CURL* easy, bool with_environment) {
  std::lock_guard lock(client.trust_mutex);
  std::shared_ptr<const TrustAnchors>& anchors =
      with_environment ? client.trust_anchors_with_environment : client.trust_anchors;
  if (!anchors) {
    std::string system_file;
    if (client.config.system_roots) {
      char* path = nullptr;
      if (curl_easy_getinfo(easy, CURLINFO_CAINFO, &path) == CURLE_OK && path != nullptr) system_file = path;
    }
    TAVRIN_ASSIGN_OR_RETURN(anchors, make_trust_anchors(with_environment ? client.extra_ca_pem_with_environment
                                                                         : client.config.extra_ca_pem,
                                                        system_file));
  }
  return anchors.get();
}

// The request's header lines, checked: a bad name or value fails the request, which never echoes the value.
Status set_request_headers(Transfer& transfer) {
  const HttpClientRequest& request = transfer.request;
  CurlSlist headers;
  auto append = [&headers](const std::string& line) {
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (next) {
      (void)headers.release();
      headers.reset(next);
    }
    return next != nullptr;
  };
  bool has_content_type = false;
  for (const auto& header : request.headers) {
    if (!is_token(header.name)) {
      return std::unexpected(Error("invalid header name", "invalid_request").add_context(transfer.context));
    }
    if (!is_header_value(header.value)) {
      // The value is never echoed: it may be a credential.
      return std::unexpected(
          Error(fmt::format("header {} has an invalid value", header.name), "invalid_request").add_context(transfer.context));
    }
    if (strncasecmp(header.name.c_str(), "content-type", 13) == 0) has_content_type = true;
    // curl sends "Name;" as a header with an empty value; "Name:" would remove it.
    std::string line;
    line.reserve(header.name.size() + 2 + header.value.size());
    line.append(header.name).append(header.value.empty() ? ";" : ": ").append(header.value);
    const bool appended = append(line);
    if (header.sensitive) wipe_string(line);
    if (!appended) return fail("out of memory", "transport");
  }
  // No "Expect: 100-continue" round trip, and no invented form content type for raw bodies.
  if (!append("Expect:")) return fail("out of memory", "transport");
  if (!has_content_type && request.multipart.empty() && !append("Content-Type:")) {
    return fail("out of memory", "transport");
  }
  transfer.header_list = std::move(headers);
  return {};
}

// The TLS versions and key exchange, and the certificates the connection trusts.
Status set_trust(Transfer& transfer, CURL* easy, const UrlParts& url) {
  const HttpClientConfig& config = transfer.client->config;
  curl_easy_setopt(easy, CURLOPT_SSLVERSION,
                   config.min_tls == TlsVersion::v1_3 ? CURL_SSLVERSION_TLSv1_3 : CURL_SSLVERSION_TLSv1_2);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  // The key share a client sends is for the first group: one on OpenSSL's fast paths, whatever the system's
  // configuration puts first; the others still answer a server that asks for them.
  curl_easy_setopt(easy, CURLOPT_SSL_EC_CURVES, "X25519:P-256:P-384:P-521");
  bool with_environment = false;
  if (!transfer.client->environment_ca_pem.empty()) {
    const EnvironmentTrust trust = environment_ca_trust(compiled_build_kind(), url.host);
    with_environment = trust != EnvironmentTrust::nowhere;
    transfer.loopback_peers_only = trust == EnvironmentTrust::loopback_peers;
  }
  const std::string& extra_ca = with_environment ? transfer.client->extra_ca_pem_with_environment : config.extra_ca_pem;
  if (!extra_ca.empty() || config.system_roots) {
    // The certificates parsed once for all the client's connections instead of curl's CA file parsed again for
    // each; the system's folder of roots stays curl's.
    Result<const TrustAnchors*> anchors = trust_anchors_for(*transfer.client, easy, with_environment);
    if (!anchors) return std::unexpected(std::move(anchors).error().add_context(transfer.context));
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, use_trust_anchors);
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, *anchors);
    curl_easy_setopt(easy, CURLOPT_CAINFO, static_cast<char*>(nullptr));
  }
  if (!config.system_roots) {
    curl_easy_setopt(easy, CURLOPT_CAINFO, static_cast<char*>(nullptr));
    curl_easy_setopt(easy, CURLOPT_CAPATH, static_cast<char*>(nullptr));
  }
  return {};
}

// The proxy, and the addresses fixed for some hosts. The environment's proxy is decided here, as a loopback
// lane decides it, so that both read the variables alike; a request whose redirects curl follows may land on
// other hosts, and curl reads the variables itself for each.
void set_route(const ClientState& client, CURL* easy, const UrlParts& url) {
  const HttpClientConfig& config = client.config;
  switch (config.proxy) {
    case ProxyMode::none:
      curl_easy_setopt(easy, CURLOPT_PROXY, "");
      curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");
      break;
    case ProxyMode::system:
      if (config.follow_redirects) break;
      {
        const std::string proxy = environment_proxy(url.scheme, url.host, url.port, client.proxy_variables).value_or("");
        curl_easy_setopt(easy, CURLOPT_PROXY, proxy.c_str());  // curl keeps a copy
      }
      // Already decided: the exceptions are not weighed again.
      curl_easy_setopt(easy, CURLOPT_NOPROXY, "");
      break;
    case ProxyMode::explicit_url:
      curl_easy_setopt(easy, CURLOPT_PROXY, config.proxy_url.c_str());
      break;
  }
  if (client.fixed_addresses) {
    curl_easy_setopt(easy, CURLOPT_RESOLVE, client.fixed_addresses.get());
  }
  if (client.connect_to) {
    curl_easy_setopt(easy, CURLOPT_CONNECT_TO, client.connect_to.get());
  }
  if (!config.user_agent.empty()) curl_easy_setopt(easy, CURLOPT_USERAGENT, config.user_agent.c_str());
}

// The method and the body: a multipart form, a file read while sending, or bytes in memory.
Status set_request_body(Transfer& transfer, CURL* easy) {
  const HttpClientRequest& request = transfer.request;
  if (!request.multipart.empty()) {
    transfer.mime = curl_mime_init(easy);
    for (const auto& part : request.multipart) {
      curl_mimepart* field = curl_mime_addpart(transfer.mime);
      if (!part.name.empty()) curl_mime_name(field, part.name.c_str());
      if (part.file_path) {
        if (curl_mime_filedata(field, part.file_path->c_str()) != CURLE_OK) {
          return std::unexpected(Error("multipart file cannot be read", "invalid_request").add_context(transfer.context));
        }
      } else {
        curl_mime_data(field, part.data.data(), part.data.size());
      }
      if (part.filename) {
        curl_mime_filename(field, part.filename->c_str());
      } else if (part.name.empty()) {
        curl_mime_filename(field, nullptr);  // curl names a file part after its file otherwise
      }
      if (!part.content_type.empty()) curl_mime_type(field, part.content_type.c_str());
    }
    curl_easy_setopt(easy, CURLOPT_MIMEPOST, transfer.mime);
    if (request.method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  } else if (request.body_file) {
    // Non-blocking open: a FIFO or a device would otherwise hang the send, or never end.
    const int fd = ::open(request.body_file->c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    struct stat info {};
    if (fd >= 0) transfer.body_fd = fd;
    if (fd < 0 || ::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
      return std::unexpected(Error("request body file cannot be read", "invalid_request").add_context(transfer.context));
    }
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(info.st_size));
    curl_easy_setopt(easy, CURLOPT_READFUNCTION, &read_body_file);
    curl_easy_setopt(easy, CURLOPT_READDATA, &transfer.body_fd);
    curl_easy_setopt(easy, CURLOPT_SEEKFUNCTION, &seek_body_file);
    curl_easy_setopt(easy, CURLOPT_SEEKDATA, &transfer.body_fd);
    if (request.method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  } else if (request.method == "GET" && request.body.empty()) {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else {
    const bool sends_body = !request.body.empty() || request.method == "POST" || request.method == "PUT" ||
                            request.method == "PATCH";
    if (sends_body) {
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.data());
    }
    if (request.method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  return {};
}

// Builds the curl handle of one transfer; the transfer and its request stay alive as long as it.
Status prepare_transfer(Transfer& transfer) {
  const HttpClientConfig& config = transfer.client->config;
  HttpClientRequest& request = transfer.request;

  if (!is_token(request.method)) return fail("invalid HTTP method", "invalid_request");
  TAVRIN_ASSIGN_OR_RETURN(UrlParts url, url_parts(*transfer.client, request.url), request.method);
  const std::string& origin = url.origin;
  transfer.context = fmt::format("{} {}", request.method, origin);

  TAVRIN_RETURN_IF_ERROR(set_request_headers(transfer));

  CURL* easy = transfer.engine ? transfer.engine->take_handle() : curl_easy_init();
  if (!easy) return fail("out of memory", "transport");
  transfer.easy = easy;

  curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(easy, CURLOPT_PRIVATE, &transfer);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, transfer.error_buffer);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, transfer.header_list.get());
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header_line);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body_data);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);

  // Only HTTP(S): a URL from outside must never reach file://, ftp:// or the like.
  const char* protocols = config.https_only ? "https" : "http,https";
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, protocols);
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, config.follow_redirects ? 1L : 0L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, static_cast<long>(config.max_redirects));

  const auto total = request.timeout ? request.timeout : config.total_timeout;
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, total ? static_cast<long>(total->count()) : 0L);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(config.connect_timeout.count()));
  // A kept connection idle longer than a lane keeps one is not taken again (the engine closes them then).
  const auto idle_seconds = std::chrono::ceil<std::chrono::seconds>(config.lane_idle_limit).count();
  curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN, static_cast<long>(std::max<std::int64_t>(1, idle_seconds)));
  if (!config.keep_idle_connections) curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);

  TAVRIN_RETURN_IF_ERROR(set_trust(transfer, easy, url));
  set_route(*transfer.client, easy, url);
  return set_request_body(transfer, easy);
}

}  // namespace tavrin::http_client_impl
