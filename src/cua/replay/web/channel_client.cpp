#include "cua/replay/web/channel_client.hpp"

#include <cstdlib>
#include <limits>
#include <random>

#include <nlohmann/json.hpp>

#include "core/files.hpp"
#include "platform/known_folders.hpp"

namespace tavrin::cua::replay {

ChannelAad channel_aad(const ChannelChallenge& first, const ChannelChallenge& second, std::uint8_t direction,
                       std::uint64_t sequence) {
  ChannelAad aad{};
  std::size_t at = 0;
  for (char c : kChannelProtocolLabel) aad[at++] = static_cast<std::uint8_t>(c);
  aad[at++] = 0;
  for (std::uint8_t b : first) aad[at++] = b;
  for (std::uint8_t b : second) aad[at++] = b;
  aad[at++] = direction;
  for (int shift = 0; shift < 64; shift += 8) aad[at++] = static_cast<std::uint8_t>(sequence >> shift);
  return aad;
}

Result<ChannelAad> next_channel_aad(ChannelDirectionState& state) {
  if (state.next == std::numeric_limits<std::uint64_t>::max()) return fail("IPC sequence exhausted", "io");
  const std::uint64_t sequence = state.next++;
  return channel_aad(state.first, state.second, state.direction, sequence);
}

std::size_t SeededRequestHash::operator()(std::uint64_t number) const noexcept {
  // splitmix64 of the number under the seed: cheap, and well spread for sequential numbers.
  std::uint64_t z = number + seed + 0x9E3779B97F4A7C15ull;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return static_cast<std::size_t>(z ^ (z >> 31));
}

namespace {

std::uint64_t random_seed() {
  std::random_device device;
  return (static_cast<std::uint64_t>(device()) << 32) ^ device();
}

}  // namespace

HubClientState::HubClientState(ChannelSendingSide sending_side)
    : sending(std::move(sending_side)), requests(0, SeededRequestHash{random_seed()}) {}

std::string HubClientState::browser_name() const {
  std::lock_guard lock(name_mutex_);
  return browser_name_;
}

void HubClientState::set_browser_name(std::string name) {
  std::lock_guard lock(name_mutex_);
  browser_name_ = std::move(name);
}

std::shared_ptr<HubClientState> new_hub_client_state(ChannelSendingSide sending_side) {
  return std::make_shared<HubClientState>(std::move(sending_side));
}

Result<std::filesystem::path> rendezvous_path() {
  if (const char* file = std::getenv("TAVRIN_WEBCHANNEL_FILE"); file != nullptr && file[0] != '\0') {
    return std::filesystem::path(file);
  }
  Result<std::filesystem::path> home = platform::home_dir();
  if (!home) return fail("no home directory");
  return *home / ".tavrin" / "webchannel.json";
}

Result<RendezvousRecord> parse_rendezvous(std::string_view text) {
  auto parse_error = [](std::string cause) { return fail(Error(std::move(cause)).add_context("parse rendezvous")); };
  nlohmann::json value = nlohmann::json::parse(text, nullptr, false);
  if (value.is_discarded()) return parse_error("expected a JSON object");
  if (!value.is_object()) return parse_error("invalid type: expected struct Rendezvous");
  RendezvousRecord record;
  auto v = value.find("v");
  auto port = value.find("port");
  auto secret = value.find("secret");
  if (v == value.end()) return parse_error("missing field `v`");
  if (port == value.end()) return parse_error("missing field `port`");
  if (secret == value.end()) return parse_error("missing field `secret`");
  if (!v->is_number_unsigned() || v->get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max()) {
    return parse_error("invalid value for `v`");
  }
  if (!port->is_number_unsigned() || port->get<std::uint64_t>() == 0 || port->get<std::uint64_t>() > 65535) {
    return parse_error("invalid value for `port`: expected 1-65535");
  }
  if (!secret->is_string()) return parse_error("invalid type for `secret`: expected a string");
  record.version = v->get<std::uint32_t>();
  record.port = port->get<std::uint16_t>();
  record.secret = secret->get<std::string>();
  return record;
}

Result<std::string> read_rendezvous_file(const std::filesystem::path& path) {
  Result<std::string> text = read_file(path, 64 * 1024);
  if (!text) return fail(rendezvous_read_context(path, std::move(text.error())));
  return text;
}

Error rendezvous_read_context(const std::filesystem::path& path, Error cause) {
  return std::move(cause).add_context("read " + path.string() + " (is Tavrin running?)");
}

Error hub_client_error(Error failure) { return Error("hub client: " + failure.what()); }

}  // namespace tavrin::cua::replay
