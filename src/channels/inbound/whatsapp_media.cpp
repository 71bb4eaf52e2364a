#include "channels/inbound/whatsapp_media.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "channels/inbound/whatsapp_filter.hpp"
#include "core/crypto.hpp"
#include "core/curl_url.hpp"
#include "core/free_with.hpp"
#include "core/log.hpp"
#include "platform/unique_fd.hpp"

namespace tavrin::channels::inbound {
namespace {

using std::chrono::milliseconds;

// What the transfer's own steps fail with; they reach the debug log, the user sees the outcome's sentence.
constexpr std::string_view kTransferFailed = "WhatsApp attachment transfer failed";
constexpr std::string_view kValidationFailed = "Attachment validation failed";
constexpr std::string_view kInvalidLocation = "Invalid media location";
constexpr std::string_view kUntrustedLocation = "Untrusted WhatsApp media location";
constexpr std::string_view kConnectionFailed = "WhatsApp media connection failed";
constexpr std::string_view kPrivateAddress = "Attachment host resolved to a private address";

void log_media_failure(std::string_view text) {
  log_line(LogLevel::debug, "whatsapp media: ", text);
}

enum StateCode : uint8_t { kFine = 0, kTooLarge = 1, kStopped = 2, kTimedOut = 3, kDigest = 4, kUnreachable = 5, kInterrupted = 6 };

struct MediaSource {
  std::string direct_path;
  Bytes media_key, file_sha256, file_enc_sha256;
  std::optional<uint64_t> file_length;
  std::string media_type;
};

Result<Bytes> read_bytes(const nlohmann::json& value) {
  if (!value.is_array()) return fail("not a byte array");
  Bytes out;
  for (const auto& b : value) {
    if (!b.is_number_integer() || b.get<int64_t>() < 0 || b.get<int64_t>() > 255) return fail("not a byte");
    out.push_back(static_cast<uint8_t>(b.get<int64_t>()));
  }
  return out;
}

Result<MediaSource> read_source(const nlohmann::json& source) {
  if (!source.is_object()) return fail("not an object");
  for (const char* key : {"directPath", "mediaKey", "fileSha256", "fileEncSha256", "mediaType"}) {
    if (!source.contains(key)) return fail("missing member");
  }
  if (!source["directPath"].is_string() || !source["mediaType"].is_string()) return fail("wrong type");
  MediaSource out;
  out.direct_path = source["directPath"].get<std::string>();
  out.media_type = source["mediaType"].get<std::string>();
  TAVRIN_ASSIGN_OR_RETURN(out.media_key, read_bytes(source["mediaKey"]));
  TAVRIN_ASSIGN_OR_RETURN(out.file_sha256, read_bytes(source["fileSha256"]));
  TAVRIN_ASSIGN_OR_RETURN(out.file_enc_sha256, read_bytes(source["fileEncSha256"]));
  if (auto it = source.find("fileLength"); it != source.end() && !it->is_null()) {
    if (!it->is_number_integer() || (!it->is_number_unsigned() && it->get<int64_t>() < 0)) return fail("wrong type");
    out.file_length = it->get<uint64_t>();
  }
  return out;
}

// Shared by the guard, the body reader and the plaintext writer of one download.
struct Transfer {
  Bytes expected_enc_sha256;
  std::shared_ptr<const tavrin::Clock> clock;
  MonotonicTime deadline;
  CancelToken stop;
  std::atomic<uint8_t> code{kFine};

  void set(uint8_t value) { code.exchange(value); }
  void set_unreachable() {
    uint8_t fine = kFine;
    code.compare_exchange_strong(fine, kUnreachable);
  }
  // The time left, or the failure that ends the transfer: no further I/O after a stop, the deadline, a
  // size limit or a digest mismatch.
  Result<milliseconds> time_left() {
    if (stop.cancelled()) {
      set(kStopped);
      return fail(std::string(kTransferFailed), "connection_aborted");
    }
    const auto now = clock->monotonic_now();
    if (now >= deadline) {
      set(kTimedOut);
      return fail(std::string(kTransferFailed), "timed_out");
    }
    const uint8_t current = code.load();
    if (current == kTooLarge || current == kDigest) return fail(std::string(kValidationFailed), "invalid_data");
    // Rounded up: a limit cut short would end the exchange before the deadline (read as an interruption,
    // not the time-out), and a limit of 0 means none at all to the HTTP client.
    return std::chrono::ceil<milliseconds>(deadline - now);
  }
};


// Decrypts the blob as it streams in: AES-256-CBC ciphertext followed by a 10-byte HMAC-SHA256 tag over
// iv and ciphertext; the last 10 bytes seen are held back until the end.
class MediaDecryptor {
 public:
  MediaDecryptor(const WhatsAppMediaKeys& keys) : keys_(keys), mac_(HashAlgorithm::sha256, keys.mac_key) {
    ctx_.reset(EVP_CIPHER_CTX_new());
    ok_ = ctx_ && EVP_DecryptInit_ex(ctx_.get(), EVP_aes_256_cbc(), nullptr, keys_.cipher_key.data(), keys_.iv.data()) == 1;
    mac_.update(keys_.iv);
  }
  // The plaintext this piece gives, or an error when decryption fails.
  Result<Bytes> feed(ByteView piece) {
    tail_.insert(tail_.end(), piece.begin(), piece.end());
    if (tail_.size() <= kTag) return Bytes{};
    const std::size_t ready = tail_.size() - kTag;
    ByteView cipher(tail_.data(), ready);
    mac_.update(cipher);
    Bytes plain(ready + 32);
    int written = 0;
    if (!ok_ || EVP_DecryptUpdate(ctx_.get(), plain.data(), &written, cipher.data(), static_cast<int>(ready)) != 1) {
      return fail("media decryption failed");
    }
    plain.resize(static_cast<std::size_t>(written));
    tail_.erase(tail_.begin(), tail_.begin() + static_cast<std::ptrdiff_t>(ready));
    return plain;
  }
  // The last plaintext once the tag checks out.
  Result<Bytes> finish() {
    if (tail_.size() != kTag) return fail("media authentication failed");
    Bytes tag = mac_.finish();
    if (!constant_time_equal(ByteView(tag.data(), kTag), tail_)) return fail("media authentication failed");
    Bytes plain(32);
    int written = 0;
    if (!ok_ || EVP_DecryptFinal_ex(ctx_.get(), plain.data(), &written) != 1) return fail("media decryption failed");
    plain.resize(static_cast<std::size_t>(written));
    return plain;
  }

 private:
  static constexpr std::size_t kTag = 10;
  WhatsAppMediaKeys keys_;
  Hmac mac_;
  std::unique_ptr<EVP_CIPHER_CTX, FreeWith<EVP_CIPHER_CTX_free>> ctx_;
  bool ok_ = false;
  Bytes tail_;
};

enum class DownloadFailure { none, gone, crypto, other };

struct Download {
  std::shared_ptr<Transfer> transfer;
  MediaSource source;
  uint64_t max_bytes = 0;
  int fd = -1;
  uint64_t written = 0;
  Sha256 plain_digest;

  // The plaintext writer.
  Status write_plain(ByteView bytes) {
    TAVRIN_RETURN_IF_ERROR(transfer->time_left());
    if (written + bytes.size() > max_bytes) {
      transfer->set(kTooLarge);
      return fail(std::string(kTransferFailed), "invalid_data");
    }
    std::size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return fail(errno_error("write the WhatsApp attachment", n < 0 ? errno : EIO));
      done += static_cast<std::size_t>(n);
    }
    written += bytes.size();
    plain_digest.update(bytes);
    return {};
  }
};

enum class MediaLocation { trusted, untrusted, invalid };

// The address rules of the streaming request, read from the URL as libcurl parses it: a direct path that
// makes no URL (a space, a control character) is refused before any connection is tried.
MediaLocation media_location(const std::string& url) {
  CurlUrl parsed(curl_url());
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return MediaLocation::invalid;
  const auto scheme = curl_url_part(parsed.get(), CURLUPART_SCHEME);
  const auto host = curl_url_part(parsed.get(), CURLUPART_HOST);
  const auto port = curl_url_part(parsed.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  const bool trusted = scheme == "https" && !curl_url_part(parsed.get(), CURLUPART_USER) &&
                       !curl_url_part(parsed.get(), CURLUPART_PASSWORD) && port == "443" &&
                       (host == kWhatsAppMediaHost || host == kWhatsAppFallbackMediaHost) &&
                       !curl_url_part(parsed.get(), CURLUPART_FRAGMENT);
  return trusted ? MediaLocation::trusted : MediaLocation::untrusted;
}

DownloadFailure run_downloader(Download& download, const MediaGet& get) {
  auto keys = whatsapp_media_keys(download.source.media_key, download.source.media_type);
  if (!keys) return DownloadFailure::other;
  bool gone = false;
  for (std::string_view host : {kWhatsAppMediaHost, kWhatsAppFallbackMediaHost}) {
    const std::string url = fmt::format("https://{}{}", host, download.source.direct_path);
    auto left = download.transfer->time_left();
    if (!left) {
      log_media_failure(left.error().what());
      return DownloadFailure::other;
    }
    if (MediaLocation location = media_location(url); location != MediaLocation::trusted) {
      log_media_failure(location == MediaLocation::invalid ? kInvalidLocation : kUntrustedLocation);
      continue;
    }
    MediaDecryptor decryptor(*keys);
    Sha256 enc_digest;
    uint64_t count = 0;
    const uint64_t limit = download.max_bytes + 26;
    bool crypto_failed = false;
    int seen_status = 0;
    std::optional<std::string> stopped_by;  // the failure that made the body reader stop
    auto on_body = [&](int status, ByteView piece) -> bool {
      // Also between pieces: a stop or the deadline ends a stalled exchange too.
      if (auto left_now = download.transfer->time_left(); !left_now) {
        stopped_by = left_now.error().what();
        return false;
      }
      if (piece.empty()) return true;
      seen_status = status;
      if (status != 200) return true;  // an error page is read and dropped
      const uint64_t room = limit - std::min(limit, count) + 1;
      if (piece.size() > room) piece = piece.first(static_cast<std::size_t>(room));
      count += piece.size();
      if (count > limit) {
        download.transfer->set(kTooLarge);
        stopped_by = std::string(kTransferFailed);
        return false;
      }
      enc_digest.update(piece);
      auto plain = decryptor.feed(piece);
      if (!plain) {
        crypto_failed = true;
        stopped_by = plain.error().what();
        return false;
      }
      if (Status written = download.write_plain(*plain); !written) {
        stopped_by = written.error().what();
        return false;
      }
      return true;
    };
    const milliseconds phase = std::min(milliseconds(10000), *left);
    MediaGetOutcome sent = get(url, phase, *left, on_body);
    if (stopped_by) log_media_failure(*stopped_by);
    if (sent.kind == MediaGetOutcome::Kind::send_failed) {
      download.transfer->set_unreachable();
      log_media_failure(kConnectionFailed);
      continue;
    }
    const int status = sent.status ? sent.status : seen_status;
    if (status == 429 || status >= 500) {
      download.transfer->set(kInterrupted);
      continue;
    }
    if (sent.kind == MediaGetOutcome::Kind::body_failed) {
      download.transfer->set(kInterrupted);
      log_media_failure(kTransferFailed);
      // The client's time limit ends at the deadline: a body cut off then is the deadline passing.
      (void)download.transfer->time_left();
      return DownloadFailure::other;
    }
    if (crypto_failed) return DownloadFailure::crypto;
    if (sent.kind == MediaGetOutcome::Kind::aborted) return DownloadFailure::other;
    if (status == 404 || status == 410) {
      gone = true;
      continue;
    }
    if (status != 200) continue;
    // End of the body: the encrypted digest first, then the tag.
    Sha256Digest digest = enc_digest.finish();
    if (download.transfer->expected_enc_sha256.size() != 32 ||
        !std::equal(digest.begin(), digest.end(), download.transfer->expected_enc_sha256.begin())) {
      download.transfer->set(kDigest);
      log_media_failure(kTransferFailed);
      return DownloadFailure::other;
    }
    auto last = decryptor.finish();
    if (!last) return DownloadFailure::crypto;
    if (Status written = download.write_plain(*last); !written) {
      log_media_failure(written.error().what());
      return DownloadFailure::other;
    }
    return DownloadFailure::none;
  }
  return gone ? DownloadFailure::gone : DownloadFailure::other;
}

WhatsAppMediaOutcome outcome(MediaFetchKind kind, std::string text = {}) { return {kind, std::move(text)}; }

bool in_v4(uint32_t address, uint32_t network, int prefix) {
  const uint32_t mask = prefix == 0 ? 0 : ~uint32_t{0} << (32 - prefix);
  return (address & mask) == (network & mask);
}

bool v4_refused(uint32_t a) {
  struct Range {
    uint32_t network;
    int prefix;
  };
  static constexpr Range kRanges[] = {
      {0x00000000, 8},  {0x0A000000, 8},   {0x64400000, 10}, {0x7F000000, 8},   {0xA9FE0000, 16}, {0xAC100000, 12},
      {0xC0000200, 24}, {0xC0A80000, 16},  {0xC6120000, 15}, {0xC6336400, 24}, {0xCB007100, 24},
  };
  if (a >= 0xE0000000u) return true;
  return std::any_of(std::begin(kRanges), std::end(kRanges), [&](const Range& r) { return in_v4(a, r.network, r.prefix); });
}

uint32_t v4_at(const uint8_t* bytes) {
  return (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) | (uint32_t{bytes[2]} << 8) | uint32_t{bytes[3]};
}

bool v6_refused(const uint8_t* b) {
  auto zero = [&](int from, int to) { return std::all_of(b + from, b + to, [](uint8_t x) { return x == 0; }); };
  if (zero(0, 16)) return true;                                           // unspecified
  if (zero(0, 15) && b[15] == 1) return true;                             // loopback
  if (b[0] == 0xff) return true;                                          // multicast
  if ((b[0] & 0xfe) == 0xfc) return true;                                 // unique local
  if (b[0] == 0xfe && (b[1] & 0x80) == 0x80) return true;                 // link-local and old site-local
  if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0x0d && b[3] == 0xb8) return true;  // documentation
  if (b[0] == 0x00 && b[1] == 0x64 && b[2] == 0xff && b[3] == 0x9b && b[4] == 0x00 && b[5] == 0x01) return true;
  if (zero(0, 12)) return v4_refused(v4_at(b + 12));                                // IPv4-compatible
  if (zero(0, 10) && b[10] == 0xff && b[11] == 0xff) return v4_refused(v4_at(b + 12));  // IPv4-mapped
  if (b[0] == 0x00 && b[1] == 0x64 && b[2] == 0xff && b[3] == 0x9b && zero(4, 12)) return v4_refused(v4_at(b + 12));
  if (b[0] == 0x20 && b[1] == 0x02) return v4_refused(v4_at(b + 2));                // 6to4
  if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0x00 && b[3] == 0x00) return v4_refused(~v4_at(b + 12));  // Teredo
  return false;
}

curl_socket_t open_checked_socket(void* /*clientp*/, curlsocktype purpose, curl_sockaddr* address) {
  if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKET_BAD;
  char text[INET6_ADDRSTRLEN] = {};
  if (address->family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&address->addr);
    inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
  } else if (address->family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&address->addr);
    inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
  } else {
    return CURL_SOCKET_BAD;
  }
  if (whatsapp_media_address_refused(text)) {
    log_media_failure(kPrivateAddress);
    return CURL_SOCKET_BAD;
  }
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

Result<std::vector<std::string>> system_addresses(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int code = ::getaddrinfo(host.c_str(), "443", &hints, &found);
  if (code != 0) return fail(::gai_strerror(code));
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(found, &::freeaddrinfo);
  std::vector<std::string> out;
  for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
    char text[INET6_ADDRSTRLEN] = {};
    const void* raw = nullptr;
    if (entry->ai_family == AF_INET) raw = &reinterpret_cast<const sockaddr_in*>(entry->ai_addr)->sin_addr;
    if (entry->ai_family == AF_INET6) raw = &reinterpret_cast<const sockaddr_in6*>(entry->ai_addr)->sin6_addr;
    if (raw && ::inet_ntop(entry->ai_family, raw, text, sizeof text)) out.emplace_back(text);
  }
  return out;
}

// The addresses a fixed "host:port:address[,address...]" entry gives the host, or none when no entry
// names it.
std::optional<std::vector<std::string>> fixed_addresses(const std::string& host, const std::vector<std::string>& entries) {
  for (const std::string& entry : entries) {
    const std::size_t first = entry.find(':');
    const std::size_t second = first == std::string::npos ? std::string::npos : entry.find(':', first + 1);
    if (second == std::string::npos || entry.compare(0, first, host) != 0 || first != host.size()) continue;
    std::vector<std::string> out;
    std::string_view rest = std::string_view(entry).substr(second + 1);
    while (!rest.empty()) {
      const std::size_t comma = rest.find(',');
      std::string_view one = rest.substr(0, comma);
      if (one.size() >= 2 && one.front() == '[' && one.back() == ']') one = one.substr(1, one.size() - 2);
      out.emplace_back(one);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
    return out;
  }
  return std::nullopt;
}

using HostAddresses = Result<std::vector<std::string>>;
using BodyCallback = std::function<bool(int, ByteView)>;

// One look-up's answer, handed from the runtime's blocking work to the GET waiting for it.
struct LookupAnswer {
  std::mutex mutex;
  std::condition_variable answered;
  std::optional<HostAddresses> value;  // guarded by mutex
};

Task<void> answer_lookup(std::shared_ptr<LookupAnswer> answer, std::function<HostAddresses()> ask) {
  HostAddresses found = co_await run_blocking(std::move(ask));
  std::lock_guard lock(answer->mutex);
  answer->value.emplace(std::move(found));
  answer->answered.notify_all();
}

// How often a GET waiting for a look-up asks `on_body` whether to go on, as curl's progress calls do.
constexpr milliseconds kLookupPoll{100};

// The host's addresses, or why not. A look-up cannot be interrupted, so with a runtime to run it on the wait
// for its answer ends at `phase` or at the first stop `on_body` reports (a late answer is dropped); none then.
std::optional<HostAddresses> look_up(const std::string& host, const MediaGetOptions& options, milliseconds phase,
                                     const BodyCallback& on_body, bool& stopped) {
  std::function<HostAddresses()> ask = [lookup = options.lookup, host] {
    return lookup ? lookup(host) : system_addresses(host);
  };
  if (!options.lookups) return ask();
  auto answer = std::make_shared<LookupAnswer>();
  spawn(options.lookups, answer_lookup(answer, std::move(ask)), "whatsapp media look-up");
  const auto give_up = options.clock->monotonic_now() + phase;
  std::unique_lock lock(answer->mutex);
  while (!answer->value) {
    const auto now = options.clock->monotonic_now();
    if (now >= give_up) return std::nullopt;
    answer->answered.wait_for(lock, std::min<std::chrono::steady_clock::duration>(give_up - now, kLookupPoll));
    if (answer->value) break;
    lock.unlock();
    const bool go_on = on_body(0, ByteView());
    lock.lock();
    if (!go_on) {
      stopped = true;
      return std::nullopt;
    }
  }
  return std::move(*answer->value);
}

// The host's addresses when every one of them is public, as a pinning entry for curl: a host with one
// private address among public ones is not contacted at all. None when it is refused or unresolved.
std::optional<std::string> pinned_public_host(const std::string& url, const MediaGetOptions& options, milliseconds phase,
                                              const BodyCallback& on_body, bool& stopped) {
  CurlUrl parsed(curl_url());
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
  const auto host = curl_url_part(parsed.get(), CURLUPART_HOST);
  if (!host) return std::nullopt;
  std::vector<std::string> addresses;
  if (auto fixed = fixed_addresses(*host, options.resolve)) {
    addresses = std::move(*fixed);
  } else {
    std::optional<HostAddresses> found = look_up(*host, options, phase, on_body, stopped);
    if (!found || !*found) return std::nullopt;
    addresses = std::move(**found);
  }
  if (addresses.empty()) return std::nullopt;
  std::string entry = *host + ":443:";
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    if (whatsapp_media_address_refused(addresses[i])) {
      log_media_failure(kPrivateAddress);
      return std::nullopt;
    }
    if (i > 0) entry += ',';
    entry += addresses[i].find(':') != std::string::npos ? "[" + addresses[i] + "]" : addresses[i];
  }
  return entry;
}

struct CurlGet {
  CURL* easy = nullptr;
  const std::function<bool(int, ByteView)>* on_body = nullptr;
  bool aborted = false;
  bool any_body = false;
};

size_t on_curl_body(char* data, size_t size, size_t count, void* user) {
  auto* get = static_cast<CurlGet*>(user);
  long status = 0;
  curl_easy_getinfo(get->easy, CURLINFO_RESPONSE_CODE, &status);
  get->any_body = true;
  if (!(*get->on_body)(static_cast<int>(status), ByteView(reinterpret_cast<const uint8_t*>(data), size * count))) {
    get->aborted = true;
    return 0;
  }
  return size * count;
}

// Called by curl about once a second however the transfer stands: a stop is seen while nothing arrives.
int on_curl_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* get = static_cast<CurlGet*>(user);
  long status = 0;
  curl_easy_getinfo(get->easy, CURLINFO_RESPONSE_CODE, &status);
  if (!(*get->on_body)(static_cast<int>(status), ByteView())) {
    get->aborted = true;
    return 1;
  }
  return 0;
}

}  // namespace

bool whatsapp_media_address_refused(std::string_view address) {
  std::string text(address);
  uint8_t bytes[16] = {};
  if (inet_pton(AF_INET, text.c_str(), bytes) == 1) return v4_refused(v4_at(bytes));
  if (inet_pton(AF_INET6, text.c_str(), bytes) == 1) return v6_refused(bytes);
  return true;
}

Result<WhatsAppMediaKeys> whatsapp_media_keys(ByteView media_key, std::string_view media_type) {
  std::string_view label;
  if (media_type == "image") label = "Image";
  else if (media_type == "video") label = "Video";
  else if (media_type == "audio") label = "Audio";
  else label = "Document";
  const std::string info = fmt::format("WhatsApp {} Keys", label);
  // HKDF-SHA256 with an all-zero salt, 112 bytes.
  const Bytes salt(32, 0);
  Sha256Digest prk = hmac_sha256(salt, media_key);
  Bytes okm;
  Bytes previous;
  for (uint8_t i = 1; okm.size() < 112; ++i) {
    Bytes block = previous;
    block.insert(block.end(), info.begin(), info.end());
    block.push_back(i);
    Sha256Digest t = hmac_sha256(ByteView(prk.data(), prk.size()), block);
    previous.assign(t.begin(), t.end());
    okm.insert(okm.end(), t.begin(), t.end());
  }
  return WhatsAppMediaKeys{Bytes(okm.begin(), okm.begin() + 16), Bytes(okm.begin() + 16, okm.begin() + 48),
                           Bytes(okm.begin() + 48, okm.begin() + 80)};
}

MediaGet curl_media_get(MediaGetOptions options) {
  return [options = std::move(options)](const std::string& url, milliseconds phase, milliseconds time_left,
                                        const std::function<bool(int, ByteView)>& on_body) -> MediaGetOutcome {
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), &curl_easy_cleanup);
    if (!easy) return {MediaGetOutcome::Kind::send_failed, 0};
    CurlGet state{easy.get(), &on_body};
    // Resolved here, not by curl, so that every address is judged before any is tried.
    bool stopped = false;
    std::optional<std::string> pinned = pinned_public_host(url, options, phase, on_body, stopped);
    // A stop seen while the look-up was awaited ends the GET as a stop, not as an unreachable host.
    if (stopped) return {MediaGetOutcome::Kind::aborted, 0};
    if (!pinned) return {MediaGetOutcome::Kind::send_failed, 0};
    curl_slist* resolve = curl_slist_append(nullptr, pinned->c_str());
    if (!resolve) return {MediaGetOutcome::Kind::send_failed, 0};
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> resolve_list(resolve, &curl_slist_free_all);
    CURL* e = easy.get();
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_PROXY, "");
    curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(phase.count()));
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(time_left.count()));
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, std::max(1L, static_cast<long>(phase.count() / 1000)));
    curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &open_checked_socket);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_curl_body);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &state);
    curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &on_curl_progress);
    curl_easy_setopt(e, CURLOPT_XFERINFODATA, &state);
    curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(e, CURLOPT_RESOLVE, resolve);
    CURLcode rc = curl_easy_perform(e);
    long status = 0;
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
    if (state.aborted) return {MediaGetOutcome::Kind::aborted, static_cast<int>(status)};
    if (rc == CURLE_OK) return {MediaGetOutcome::Kind::answered, static_cast<int>(status)};
    if (status == 0 && !state.any_body) return {MediaGetOutcome::Kind::send_failed, 0};
    return {MediaGetOutcome::Kind::body_failed, static_cast<int>(status)};
  };
}

Task<WhatsAppMediaOutcome> download_whatsapp_media(std::filesystem::path staging, nlohmann::json source_json,
                                                   CancelToken stop, WhatsAppMediaOptions options) {
  constexpr const char* kInvalid = "Invalid WhatsApp attachment metadata.";
  auto source = read_source(source_json);
  if (!source) co_return outcome(MediaFetchKind::permanent, kInvalid);
  if (!whatsapp_media_source_valid(source->direct_path, source->media_key.size(), source->file_sha256.size(),
                                   source->file_enc_sha256.size(), source->media_type)) {
    co_return outcome(MediaFetchKind::permanent, kInvalid);
  }
  if (source->file_length && *source->file_length > options.max_bytes) co_return outcome(MediaFetchKind::too_large);

  auto transfer = std::make_shared<Transfer>();
  transfer->expected_enc_sha256 = source->file_enc_sha256;
  transfer->clock = options.clock;
  transfer->deadline = transfer->clock->monotonic_now() + options.deadline;
  transfer->stop = stop;
  if (!transfer->time_left()) co_return outcome(MediaFetchKind::stop);

  platform::UniqueFd fd(::open(staging.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) co_return outcome(MediaFetchKind::retry, "Could not stage the WhatsApp attachment.");

  const Executor executor = co_await boost::asio::this_coro::executor;
  MediaGet get = options.get ? options.get : curl_media_get({.resolve = {}, .lookup = {}, .lookups = executor, .clock = options.clock});
  auto download = std::make_shared<Download>();
  download->transfer = transfer;
  download->source = *source;
  download->max_bytes = options.max_bytes;
  download->fd = fd.get();
  auto work = [download, get] { return run_downloader(*download, get); };
  DownloadFailure failure = co_await run_blocking(std::move(work));

  if (stop.cancelled()) co_return outcome(MediaFetchKind::stop);
  switch (transfer->code.load()) {
    case kTooLarge: co_return outcome(MediaFetchKind::too_large);
    case kStopped: co_return outcome(MediaFetchKind::stop);
    case kTimedOut: co_return outcome(MediaFetchKind::retry, "WhatsApp attachment download timed out.");
    case kDigest: co_return outcome(MediaFetchKind::permanent, "WhatsApp attachment integrity verification failed. Send it again.");
    default: break;
  }
  if (failure == DownloadFailure::none) {
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) co_return outcome(MediaFetchKind::retry, "Could not verify the WhatsApp attachment size.");
    const auto length = static_cast<uint64_t>(st.st_size);
    if (length > options.max_bytes) co_return outcome(MediaFetchKind::too_large);
    Sha256Digest digest = download->plain_digest.finish();
    const bool length_mismatch = source->file_length && *source->file_length != length;
    const bool digest_mismatch =
        source->file_sha256.size() != 32 || !std::equal(digest.begin(), digest.end(), source->file_sha256.begin());
    if (length_mismatch || digest_mismatch) {
      std::string line = fmt::format("WhatsApp authenticated attachment metadata mismatch: length={}, sha256={}",
                                     length_mismatch, digest_mismatch);
      if (options.warn) {
        options.warn(line);
      } else {
        log_line(LogLevel::warn, "channels::inbound::whatsapp: ", line);
      }
    }
    co_return outcome(MediaFetchKind::stored);
  }
  if (failure == DownloadFailure::gone) {
    co_return outcome(MediaFetchKind::permanent, "This WhatsApp attachment is no longer available. Send it again.");
  }
  const uint8_t code = transfer->code.load();
  if (code == kUnreachable) co_return outcome(MediaFetchKind::wait, "WhatsApp media servers are unreachable.");
  if (code == kInterrupted) {
    co_return outcome(MediaFetchKind::retry, "WhatsApp attachment transfer was interrupted. Retrying may succeed.");
  }
  if (failure == DownloadFailure::crypto) {
    co_return outcome(MediaFetchKind::permanent, "WhatsApp attachment integrity verification failed. Send it again.");
  }
  co_return outcome(MediaFetchKind::permanent, "WhatsApp could not retrieve this attachment. Send it again.");
}

}  // namespace tavrin::channels::inbound
