#include "channels/inbound/media_http.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <memory>

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "channels/common.hpp"
#include "core/ascii.hpp"
#include "core/curl_url.hpp"
#include "core/json.hpp"
#include "core/text.hpp"

namespace tavrin::channels {
namespace {

using Kind = AttachmentFetchFailure::Kind;

constexpr std::string_view kInvalidLocation = "The provider returned an invalid attachment location.";
constexpr std::string_view kOutsideProvider = "The attachment location is outside the messaging provider.";
constexpr std::string_view kNotPublic = "Attachment host did not resolve to public addresses";

AttachmentFetchFailure failure(Kind kind, std::string_view message = {}) { return {kind, std::string(message)}; }

// The length a reply's Content-Length declares, read as digits only (leading zeros count for nothing)
// and saturating; none when the header holds anything else.
std::optional<std::uint64_t> declared_length(std::string_view header) {
  if (header.empty()) return std::nullopt;
  std::uint64_t declared = 0;
  for (char c : header) {
    if (c < '0' || c > '9') return std::nullopt;
    declared = declared > (UINT64_MAX - 9) / 10 ? UINT64_MAX : declared * 10 + static_cast<unsigned>(c - '0');
  }
  return declared;
}

// RFC 3986's remove_dot_segments, with percent-encoded dots read as dots first so that "%2e%2e" cannot
// climb out of an admitted prefix either.
std::string without_dot_segments(std::string path) {
  std::string decoded;
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] == '%' && i + 2 < path.size() && path[i + 1] == '2' && (path[i + 2] == 'e' || path[i + 2] == 'E')) {
      decoded += '.';
      i += 2;
    } else {
      decoded += path[i];
    }
  }
  std::string_view in = decoded;
  std::string out;
  while (!in.empty()) {
    if (in.starts_with("../")) {
      in.remove_prefix(3);
    } else if (in.starts_with("./")) {
      in.remove_prefix(2);
    } else if (in.starts_with("/./")) {
      in.remove_prefix(2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.starts_with("/../") || in == "/..") {
      in = in == "/.." ? std::string_view("/") : in.substr(3);
      const std::size_t slash = out.rfind('/');
      out.erase(slash == std::string::npos ? 0 : slash);
    } else if (in == "." || in == "..") {
      in = {};
    } else {
      const std::size_t next = in.find('/', in.front() == '/' ? 1 : 0);
      const std::size_t length = next == std::string_view::npos ? in.size() : next;
      out += in.substr(0, length);
      in.remove_prefix(length);
    }
  }
  return out;
}

std::string telegram_host(const ChannelEndpoints& endpoints) {
  CurlUrl url(curl_url());
  if (!url || curl_url_set(url.get(), CURLUPART_URL, endpoints.telegram_api_base.c_str(), 0) != CURLUE_OK) return {};
  return ascii_lower(curl_url_part(url.get(), CURLUPART_HOST).value_or(""));
}

bool admitted(AttachmentPlatform platform, const std::string& host, const std::string& path,
              const ChannelEndpoints& endpoints) {
  switch (platform) {
    case AttachmentPlatform::Telegram:
      return host == telegram_host(endpoints) && path.starts_with("/file/bot");
    case AttachmentPlatform::Discord:
      return (host == "cdn.discordapp.com" || host == "media.discordapp.net") && path.starts_with("/attachments/");
    case AttachmentPlatform::Slack:
      return host == "files-edge.slack.com" ||
             ((host == "files.slack.com" || host == "files-origin.slack.com") &&
              (path.starts_with("/files-pri/") || path.starts_with("/files-tmb/")));
  }
  return false;
}

std::optional<std::array<unsigned char, 4>> ipv4(std::string_view text) {
  std::array<unsigned char, 4> bytes{};
  if (::inet_pton(AF_INET, std::string(text).c_str(), bytes.data()) != 1) return std::nullopt;
  return bytes;
}

bool refused_v4(const unsigned char* b) {
  const unsigned a = b[0], c = b[1];
  return a == 0 || a == 10 || (a == 100 && (c & 0xC0) == 64) || a == 127 || (a == 169 && c == 254) ||
         (a == 172 && (c & 0xF0) == 16) || (a == 192 && c == 0 && b[2] == 2) || (a == 192 && c == 168) ||
         (a == 198 && (c & 0xFE) == 18) || (a == 198 && c == 51 && b[2] == 100) || (a == 203 && c == 0 && b[2] == 113) ||
         a >= 224;
}

bool refused_v6(const unsigned char* b) {
  auto group = [b](int i) { return (b[2 * i] << 8) | b[2 * i + 1]; };
  if (group(0) == 0x64 && group(1) == 0xff9b && group(2) == 1) return true;
  bool first_five_zero = true;
  for (int i = 0; i < 5; ++i) first_five_zero = first_five_zero && group(i) == 0;
  if (first_five_zero && (group(5) == 0 || group(5) == 0xffff)) return refused_v4(b + 12);
  if (group(0) == 0x64 && group(1) == 0xff9b && group(2) == 0 && group(3) == 0 && group(4) == 0 && group(5) == 0)
    return refused_v4(b + 12);
  if (group(0) == 0x2002) return refused_v4(b + 2);
  if (group(0) == 0x2001 && group(1) == 0) {
    const unsigned char inverted[4] = {static_cast<unsigned char>(~b[12]), static_cast<unsigned char>(~b[13]),
                                       static_cast<unsigned char>(~b[14]), static_cast<unsigned char>(~b[15])};
    return refused_v4(inverted);
  }
  if (b[0] == 0xff) return true;
  if (group(0) == 0x2001 && group(1) == 0x0db8) return true;
  if (b[0] == 0xfe && (b[1] & 0x80) == 0x80) return true;
  if ((b[0] & 0xFE) == 0xFC) return true;
  return false;
}

Result<std::vector<ResolvedAddress>> system_lookup(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int code = ::getaddrinfo(host.c_str(), "443", &hints, &found);
  if (code != 0) return fail(::gai_strerror(code), "connect");
  std::vector<ResolvedAddress> out;
  for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
    std::array<char, INET6_ADDRSTRLEN> text{};
    const void* raw = nullptr;
    if (entry->ai_family == AF_INET) raw = &reinterpret_cast<const sockaddr_in*>(entry->ai_addr)->sin_addr;
    if (entry->ai_family == AF_INET6) raw = &reinterpret_cast<const sockaddr_in6*>(entry->ai_addr)->sin6_addr;
    if (raw && ::inet_ntop(entry->ai_family, raw, text.data(), text.size())) out.push_back({text.data(), 443});
  }
  ::freeaddrinfo(found);
  return out;
}

struct UrlPieces {
  std::string host;
  std::uint16_t port = 443;
};

std::optional<UrlPieces> pieces_of(const std::string& url) {
  CurlUrl parsed(curl_url());
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return std::nullopt;
  auto host = curl_url_part(parsed.get(), CURLUPART_HOST);
  auto port = curl_url_part(parsed.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!host || !port) return std::nullopt;
  return UrlPieces{ascii_lower(*host), static_cast<std::uint16_t>(std::stoi(*port))};
}

// A client whose connections to the URL's host go only to the addresses the resolver approved, tried in its order.
Task<Result<HttpClient>> pinned_client(const AttachmentClient& client, const std::string& url) {
  auto pieces = pieces_of(url);
  if (!pieces) co_return fail("invalid attachment address", "invalid_request");
  std::string host = pieces->host;
  if (host.size() > 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  // Any failed look-up, its own time limit included, means the host could not be reached.
  auto resolved = co_await client.resolve(host);
  if (!resolved) co_return std::unexpected(std::move(resolved.error()).set_code("connect"));
  std::vector<ResolvedAddress> addresses = std::move(*resolved);
  if (addresses.empty()) co_return fail(std::string(kNotPublic), "connect");
  HttpClientConfig config;
  config.total_timeout = client.total_timeout;
  config.connect_timeout = client.connect_timeout;
  config.follow_redirects = false;
  config.proxy = ProxyMode::none;
  config.environment = client.endpoints.http;
  config.environment_addresses = false;
  FixedAddress pinned{pieces->host, pieces->port, addresses.front().address, addresses.front().port};
  for (std::size_t i = 1; i < addresses.size(); ++i) {
    if (addresses[i].port == pinned.connect_port) pinned.more_addresses.push_back(std::move(addresses[i].address));
  }
  config.fixed_addresses.push_back(std::move(pinned));
  co_return HttpClient::create(std::move(config));
}

// The head's wait starts with the connection, which has its own limit; the read limit follows it.
void limit_reads(HttpClientRequest& request, const AttachmentClient& client) {
  request.head_wait = client.connect_timeout + client.read_timeout;
}

bool visible_ascii(std::string_view text) {
  for (char c : text) {
    if (c != '\t' && (c < ' ' || c > '~')) return false;
  }
  return true;
}

std::string media_type(std::string_view value) {
  return ascii_lower(std::string(trim_unicode_space(value.substr(0, value.find(';')))));
}

// Resolves `location` against `base`.
std::optional<std::string> resolve_against(const std::string& base, const std::string& location) {
  CurlUrl url(curl_url());
  if (!url || curl_url_set(url.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK) return std::nullopt;
  if (curl_url_set(url.get(), CURLUPART_URL, location.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return std::nullopt;
  return curl_url_part(url.get(), CURLUPART_URL);
}

Task<AttachmentFetch> download_attachment(AttachmentDownload download) {
  auto location = check_attachment_location(download.platform, download.url, download.client.endpoints);
  if (!location) co_return std::unexpected(location.error());
  std::string current = *location;
  std::optional<HttpBodyStream> reply;
  for (int hop = 0; hop <= 3; ++hop) {
    auto client = co_await pinned_client(download.client, current);
    if (!client) co_return std::unexpected(attachment_error_from_transfer(client.error()));
    HttpClientRequest request("GET", current);
    if (download.platform == AttachmentPlatform::Slack && download.bearer_token) {
      const std::string host = pieces_of(current)->host;
      if (host == "files.slack.com" || host == "files-origin.slack.com")
        request.set_header("Authorization", "Bearer " + *download.bearer_token, HeaderValue::sensitive);
    }
    request.cancel = download.stop;
    limit_reads(request, download.client);
    auto opened = co_await client->open(std::move(request));
    if (!opened) co_return std::unexpected(attachment_error_from_transfer(opened.error()));
    const int status = opened->status();
    if (status >= 300 && status <= 399) {
      if (hop == 3) co_return std::unexpected(failure(Kind::Permanent, "Too many attachment redirects."));
      auto target = opened->headers().get("Location");
      if (!target || !visible_ascii(*target)) co_return std::unexpected(failure(Kind::Permanent, "Invalid attachment redirect."));
      auto next = resolve_against(current, std::string(*target));
      if (!next) co_return std::unexpected(failure(Kind::Permanent, "Invalid attachment redirect."));
      opened->cancel();
      auto checked = check_attachment_location(download.platform, *next, download.client.endpoints);
      if (!checked) co_return std::unexpected(checked.error());
      current = *checked;
      continue;
    }
    reply.emplace(std::move(*opened));
    break;
  }
  HttpBodyStream& body = *reply;
  if (auto mapped = attachment_error_from_status(body.status()); !mapped) co_return std::unexpected(mapped.error());
  bool text = false;
  if (auto type = body.headers().get("Content-Type"); type && visible_ascii(*type)) {
    const std::string kind = media_type(*type);
    text = kind == "text/plain" || kind == "text/markdown" || kind == "text/csv";
    if (download.platform == AttachmentPlatform::Slack && kind == "text/html") {
      co_return std::unexpected(failure(
          Kind::Permanent, "Slack file access requires files:read permission. Update the Slack connection and send the file again."));
    }
  }
  if (auto length = body.headers().get("Content-Length")) {
    if (auto declared = declared_length(*length)) {
      if (auto size = check_declared_attachment_size(*declared); !size) co_return std::unexpected(size.error());
    }
  }
  const int fd = ::open(download.staging_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) co_return std::unexpected(failure(Kind::Transient, "Could not stage the attachment."));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  std::uint64_t received = 0;
  bool first = true;
  for (;;) {
    if (download.stop.cancelled()) co_return std::unexpected(failure(Kind::Cancelled));
    auto chunk = co_await body.next_within(download.client.read_timeout);
    if (!chunk) co_return std::unexpected(attachment_error_from_transfer(chunk.error()));
    if (!*chunk) break;
    const std::string& bytes = **chunk;
    if (download.platform == AttachmentPlatform::Slack && first && !text) {
      std::string head = ascii_lower(std::string(trim_unicode_space(lossy_utf8(bytes.substr(0, 128)))));
      if (head.starts_with("<!doctype html") || head.starts_with("<html")) {
        co_return std::unexpected(failure(
            Kind::Permanent, "Slack returned a sign-in page instead of the file. Check files:read permission and file access."));
      }
    }
    first = false;
    received = bytes.size() > UINT64_MAX - received ? UINT64_MAX : received + bytes.size();
    if (received > kChannelAttachmentMaxBytes) co_return std::unexpected(failure(Kind::TooLarge));
    std::size_t written = 0;
    while (written < bytes.size()) {
      const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
      if (n <= 0) co_return std::unexpected(failure(Kind::Transient, "Could not save the attachment."));
      written += static_cast<std::size_t>(n);
    }
  }
  if (::fsync(fd) != 0) co_return std::unexpected(failure(Kind::Transient, "Could not finish saving the attachment."));
  co_return AttachmentFetch{};
}

}  // namespace

bool is_refused_address(std::string_view address) {
  if (auto v4 = ipv4(address)) return refused_v4(v4->data());
  std::array<unsigned char, 16> bytes{};
  std::string text(address);
  if (text.size() > 2 && text.front() == '[') text = text.substr(1, text.size() - 2);
  if (::inet_pton(AF_INET6, text.c_str(), bytes.data()) != 1) return true;
  return refused_v6(bytes.data());
}

namespace {

Task<Result<std::vector<ResolvedAddress>>> resolve_public(PublicAddressLookup lookup, std::string host) {
  // The look-up cannot be interrupted, so the limit ends the wait for its answer; a late one is dropped.
  std::function<Result<std::vector<ResolvedAddress>>()> ask = [call = std::move(lookup.lookup), host] {
    return call ? call(host) : system_lookup(host);
  };
  Task<Result<std::vector<ResolvedAddress>>> asked = run_blocking_abandonable(std::move(ask));
  auto found = co_await with_timeout(std::move(asked), lookup.limit);
  if (!found) co_return std::unexpected(found.error());
  if (found->empty()) co_return fail(std::string(kNotPublic), "connect");
  for (const ResolvedAddress& address : *found) {
    if (is_refused_address(address.address)) co_return fail(std::string(kNotPublic), "connect");
  }
  co_return std::move(*found);
}

}  // namespace

AttachmentResolver public_address_resolver(PublicAddressLookup lookup) {
  return [lookup = std::move(lookup)](std::string host) { return resolve_public(lookup, std::move(host)); };
}

Result<AttachmentClient> build_attachment_client() {
  return AttachmentClient{.resolve = public_address_resolver()};
}

std::expected<std::string, AttachmentFetchFailure> check_attachment_location(AttachmentPlatform platform, std::string_view url,
                                                                             const ChannelEndpoints& endpoints) {
  CurlUrl parsed(curl_url());
  const std::string text(url);
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS) != CURLUE_OK)
    return std::unexpected(failure(Kind::Permanent, kInvalidLocation));
  const auto outside = std::unexpected(failure(Kind::Permanent, kOutsideProvider));
  if (ascii_lower(curl_url_part(parsed.get(), CURLUPART_SCHEME).value_or("")) != "https") return outside;
  // An empty user or password ("https://@host/…") carries no credentials, and the address handed on
  // below has no user part at all.
  if (!curl_url_part(parsed.get(), CURLUPART_USER).value_or("").empty() ||
      !curl_url_part(parsed.get(), CURLUPART_PASSWORD).value_or("").empty())
    return outside;
  if (curl_url_part(parsed.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT).value_or("") != "443") return outside;
  if (text.find('#') != std::string::npos) return outside;
  const std::string host = ascii_lower(curl_url_part(parsed.get(), CURLUPART_HOST).value_or(""));
  const std::string path = without_dot_segments(curl_url_part(parsed.get(), CURLUPART_PATH).value_or("/"));
  if (!admitted(platform, host, path, endpoints)) return outside;
  std::string normalised = "https://" + host + path;
  if (auto query = curl_url_part(parsed.get(), CURLUPART_QUERY)) normalised += "?" + *query;
  return normalised;
}

std::expected<void, AttachmentFetchFailure> check_declared_attachment_size(std::optional<std::uint64_t> size) {
  if (size && *size > kChannelAttachmentMaxBytes) return std::unexpected(failure(Kind::TooLarge));
  return {};
}

std::expected<void, AttachmentFetchFailure> attachment_error_from_status(int status) {
  if (status >= 200 && status <= 299) return {};
  if (status == 401 || status == 403)
    return std::unexpected(failure(Kind::Permanent, "Permission to read this attachment was denied. Check the messaging connection's file access."));
  if (status == 404 || status == 410)
    return std::unexpected(failure(Kind::Permanent, "This attachment is no longer available. Send it again."));
  if (status == 408 || status == 429 || (status >= 500 && status <= 599))
    return std::unexpected(failure(Kind::Transient, "The messaging provider could not serve this attachment yet."));
  if (status == 413) return std::unexpected(failure(Kind::TooLarge));
  return std::unexpected(failure(Kind::Permanent, "The messaging provider rejected this attachment request."));
}

AttachmentFetchFailure attachment_error_from_transfer(const Error& error) {
  if (is_connect_failure(error)) return failure(Kind::Unreachable, "The messaging provider is unreachable.");
  if (error.code() == "cancelled") return failure(Kind::Cancelled);
  return failure(Kind::Transient, "The attachment transfer was interrupted.");
}

Task<AttachmentFetch> fetch_attachment_with_deadline(AttachmentDownload download) {
  if (download.stop.cancelled()) co_return std::unexpected(failure(Kind::Cancelled));
  const CancelToken stop = download.stop;
  const auto deadline = download.deadline;
  auto limited = co_await with_cancel(with_timeout(download_attachment(std::move(download)), deadline), stop);
  if (stop.cancelled()) co_return std::unexpected(failure(Kind::Cancelled));
  if (!limited) {
    if (limited.error().code() == "timeout") co_return std::unexpected(failure(Kind::Transient, "Attachment download timed out."));
    co_return std::unexpected(failure(Kind::Cancelled));
  }
  if (!*limited) co_return std::unexpected(limited->error());
  co_return AttachmentFetch{};
}

Task<std::expected<nlohmann::json, AttachmentFetchFailure>> read_attachment_metadata(const AttachmentClient& client,
                                                                                    std::string url, CancelToken stop,
                                                                                    std::optional<std::string> authorization) {
  if (stop.cancelled()) co_return std::unexpected(failure(Kind::Cancelled));
  auto pinned = co_await pinned_client(client, url);
  if (!pinned) co_return std::unexpected(attachment_error_from_transfer(pinned.error()));
  HttpClientRequest request("GET", std::move(url));
  request.cancel = stop;
  limit_reads(request, client);
  if (authorization) request.set_header("Authorization", std::move(*authorization), HeaderValue::sensitive);
  auto opened = co_await pinned->open(std::move(request));
  if (stop.cancelled()) co_return std::unexpected(failure(Kind::Cancelled));
  if (!opened) co_return std::unexpected(attachment_error_from_transfer(opened.error()));
  if (auto mapped = attachment_error_from_status(opened->status()); !mapped) co_return std::unexpected(mapped.error());
  const AttachmentFetchFailure too_large = failure(Kind::Permanent, "Attachment metadata is too large.");
  if (auto length = opened->headers().get("Content-Length")) {
    if (auto declared = declared_length(*length); declared && *declared > kAttachmentMetadataMaxBytes) {
      co_return std::unexpected(too_large);
    }
  }
  std::string collected;
  for (;;) {
    if (stop.cancelled()) co_return std::unexpected(failure(Kind::Cancelled));
    auto chunk = co_await opened->next_within(client.read_timeout);
    if (!chunk) co_return std::unexpected(attachment_error_from_transfer(chunk.error()));
    if (!*chunk) break;
    if ((*chunk)->size() > kAttachmentMetadataMaxBytes - collected.size()) co_return std::unexpected(too_large);
    collected += **chunk;
  }
  nlohmann::json value = tavrin::parse_json_or_discarded(collected);
  if (value.is_discarded()) co_return std::unexpected(failure(Kind::Permanent, "The provider returned invalid attachment metadata."));
  co_return value;
}

}  // namespace tavrin::channels
