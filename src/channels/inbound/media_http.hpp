// Attachment downloads from the messaging platforms' file hosts into a staging file: only https on port
// 443 to the platform's own hosts and paths (compared after dot segments are removed), only to public
// addresses (checked when the name is resolved, and the connection may go only to those, tried in the
// look-up's order, so no proxy and no other answer of the resolver can move it), at most three redirects
// each checked again, 10 MiB, 60 seconds in all and 10 without a byte, Slack's sign-in page refused, and the
// adapter's stop signal raced at every step.
//
//   AttachmentDownload download{.platform = AttachmentPlatform::Telegram, .url = file_url, ...};
//   AttachmentFetch fetched = co_await fetch_attachment_with_deadline(std::move(download));
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "channels/common.hpp"
#include "channels/conversations/transport.hpp"
#include "core/error.hpp"
#include "core/http_client.hpp"
#include "core/runtime.hpp"

namespace tavrin::channels {

inline constexpr std::uint64_t kAttachmentMetadataMaxBytes = 1048576;

enum class AttachmentPlatform { Telegram, Discord, Slack };

// Where a resolved name may be reached: an address and the port to connect to there (one port for every
// address of an answer; the system's is always 443).
struct ResolvedAddress {
  std::string address;
  std::uint16_t port = 443;
};
// Resolves a host for the attachment client; a refusal reaches the download as a connection failure.
using AttachmentResolver = std::function<Task<Result<std::vector<ResolvedAddress>>>(std::string host)>;

// The look-up under the public-address rule: a blocking call (empty: the system resolver) and the longest
// wait for its answer.
struct PublicAddressLookup {
  std::function<Result<std::vector<ResolvedAddress>>(const std::string& host)> lookup{};
  std::chrono::milliseconds limit{std::chrono::seconds(10)};
};

// The system resolver (10 seconds at most) that refuses a host when any of its addresses is not public:
// "Attachment host did not resolve to public addresses".
AttachmentResolver public_address_resolver(PublicAddressLookup lookup = {});
// Private, loopback, link-local, shared, documentation, benchmark, multicast and reserved ranges, IPv6
// forms that embed an IPv4 address judged by that address.
bool is_refused_address(std::string_view address);

// The attachment client: no redirects, no proxy, every connection pinned to what `resolve` approved.
struct AttachmentClient {
  AttachmentResolver resolve;
  // The services the transport holding this client talks to (the Telegram host serves the bots' files), and the
  // stand-ins their connections trust: its adapter's.
  ChannelEndpoints endpoints{};
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(10)};
  // The longest wait for the reply's head once connected, and for each piece of its body.
  std::chrono::milliseconds read_timeout{std::chrono::seconds(10)};
  std::chrono::milliseconds total_timeout{std::chrono::seconds(60)};
};
// On the public-address resolver.
[[nodiscard]] Result<AttachmentClient> build_attachment_client();

struct AttachmentDownload {
  AttachmentPlatform platform = AttachmentPlatform::Telegram;
  std::string url;
  std::optional<std::string> bearer_token;
  std::filesystem::path staging_path;
  AttachmentClient client;
  CancelToken stop;
  // The whole download's limit.
  std::chrono::milliseconds deadline{std::chrono::seconds(60)};
};

// The location rule: the parsed address with its dot segments removed, or the Permanent refusal.
[[nodiscard]] std::expected<std::string, AttachmentFetchFailure> check_attachment_location(AttachmentPlatform platform,
                                                                                          std::string_view url,
                                                                                          const ChannelEndpoints& endpoints = {});
std::expected<void, AttachmentFetchFailure> check_declared_attachment_size(std::optional<std::uint64_t> size);
std::expected<void, AttachmentFetchFailure> attachment_error_from_status(int status);
AttachmentFetchFailure attachment_error_from_transfer(const Error& failure);

[[nodiscard]] Task<AttachmentFetch> fetch_attachment_with_deadline(AttachmentDownload download);

// GET `url` on the attachment client (pinned like a download, no redirect followed), raced against the
// stop signal; the reply's JSON under the metadata rules (status mapping, 1 MiB). `authorization`, when
// given, is sent as the (sensitive) Authorization header.
[[nodiscard]] Task<std::expected<nlohmann::json, AttachmentFetchFailure>> read_attachment_metadata(
    const AttachmentClient& client, std::string url, CancelToken stop,
    std::optional<std::string> authorization = std::nullopt);

}  // namespace tavrin::channels
