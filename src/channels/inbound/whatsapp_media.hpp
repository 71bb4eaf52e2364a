// Downloading one WhatsApp attachment: the encrypted blob is fetched from WhatsApp's two media hosts
// only (https, port 443, never a redirect or a proxy, every address checked when its socket opens),
// checked against its digests, decrypted and authenticated here, limited in size and time, and written
// to a staging file the caller named. Every failure becomes a fetch outcome with its sentence.
//
//   WhatsAppMediaOutcome out = co_await download_whatsapp_media(staging, source, stop, {});
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/bytes.hpp"
#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/runtime.hpp"

namespace tavrin::channels::inbound {

inline constexpr std::string_view kWhatsAppMediaHost = "mmg.whatsapp.net";
inline constexpr std::string_view kWhatsAppFallbackMediaHost = "mmg-fna.whatsapp.net";
inline constexpr uint64_t kWhatsAppMediaMaxBytes = 10485760;

enum class MediaFetchKind { wait, retry, permanent, too_large, stop, stored };

struct WhatsAppMediaOutcome {
  MediaFetchKind kind = MediaFetchKind::permanent;
  std::string text;  // empty for too large, stop and stored
  friend bool operator==(const WhatsAppMediaOutcome&, const WhatsAppMediaOutcome&) = default;
};

// One GET on the wire, as the media client sends it.
struct MediaGetOutcome {
  enum class Kind { answered, send_failed, body_failed, aborted };
  Kind kind = Kind::send_failed;
  int status = 0;
};
// Sends GET `url` with each phase limited to `phase_limit` and the whole exchange to `time_left`, and
// hands each piece of the body to `on_body`, which answers false to abort. The status is known before
// the first piece. While the exchange waits (to connect, for the answer, for more of the body) `on_body` is
// also called with an empty piece now and then, so that a stalled exchange can be aborted too.
using MediaGet = std::function<MediaGetOutcome(const std::string& url, std::chrono::milliseconds phase_limit,
                                               std::chrono::milliseconds time_left,
                                               const std::function<bool(int status, ByteView piece)>& on_body)>;

struct MediaGetOptions {
  // "host:port:address[,address...]" entries answered without the resolver; each still passes the address
  // check.
  std::vector<std::string> resolve;
  // Every address of a host (empty: the system resolver), for a host no entry above names.
  std::function<Result<std::vector<std::string>>(const std::string& host)> lookup{};
  // Where the look-up runs, as blocking work of its runtime: the GET waits for its answer at most its
  // phase limit and gives it up as soon as `on_body` asks to stop, while the runtime's end waits for the
  // look-up itself. Empty: on the GET's own thread, for a caller without a runtime.
  Executor lookups{};
  // The look-up's wait is measured on it.
  std::shared_ptr<const tavrin::Clock> clock = shared_real_clock();
};
// The production GET: libcurl, no proxy, no redirects, https only. A host is reached only when every
// address it resolves to is public, and then only at those addresses; the socket-open check refuses a
// non-public address once more.
MediaGet curl_media_get(MediaGetOptions options = {});

struct WhatsAppMediaOptions {
  MediaGet get;  // curl_media_get() when empty
  std::chrono::milliseconds deadline{std::chrono::seconds(60)};
  uint64_t max_bytes = kWhatsAppMediaMaxBytes;
  std::function<void(std::string_view line)> warn;  // the application log when empty
  // The deadline is read on it.
  std::shared_ptr<const tavrin::Clock> clock = shared_real_clock();
};

[[nodiscard]] Task<WhatsAppMediaOutcome> download_whatsapp_media(std::filesystem::path staging, nlohmann::json source,
                                                                  CancelToken stop, WhatsAppMediaOptions options = {});

// Whether an address must not be contacted for attachment downloads (private, loopback, link-local,
// documentation, multicast and reserved ranges; IPv6 forms that embed an IPv4 address by that address).
bool whatsapp_media_address_refused(std::string_view address);

// The keys of a media key for one media type: iv, cipher key, MAC key.
struct WhatsAppMediaKeys {
  Bytes iv, cipher_key, mac_key;
};
[[nodiscard]] Result<WhatsAppMediaKeys> whatsapp_media_keys(ByteView media_key, std::string_view media_type);

}  // namespace tavrin::channels::inbound
