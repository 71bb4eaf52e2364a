#include "cua/replay/web/channel_client.hpp"

#include <limits>

#include <nlohmann/json.hpp>

#include "core/json.hpp"
#include "core/files.hpp"
#include "core/text.hpp"
#include "core/wire/rendezvous_file.hpp"

namespace tavrin::cua::replay {

Result<RendezvousRecord> parse_rendezvous(std::string_view text) {
  auto parse_error = [](std::string cause) { return fail(Error(std::move(cause)).add_context("parse rendezvous")); };
  // A member given twice would leave it open which port or secret is meant: such a file is not read.
  Result<nlohmann::json> parsed = parse_json_strict(text);
  if (!parsed) return parse_error(wire::without_quoted_token(parsed.error().what()));
  const nlohmann::json& value = *parsed;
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
  if (!port->is_number_unsigned() || port->get<std::uint64_t>() > 65535) {
    return parse_error("invalid value for `port`: expected 0-65535");
  }
  if (!secret->is_string()) return parse_error("invalid type for `secret`: expected a string");
  record.version = v->get<std::uint32_t>();
  record.port = port->get<std::uint16_t>();
  record.secret = secret->get<std::string>();
  return record;
}

Result<std::string> read_rendezvous_file(const std::filesystem::path& path) {
  // The hub's port and secret: a file another account could have put in its place is not believed.
  Result<std::string> text = read_own_file(path, 64 * 1024);
  if (!text) return fail(rendezvous_read_context(path, std::move(text.error())));
  if (!is_valid_utf8(*text)) return fail(rendezvous_read_context(path, Error("stream did not contain valid UTF-8")));
  return text;
}

Error rendezvous_read_context(const std::filesystem::path& path, Error cause) {
  return std::move(cause).add_context("read " + path.string() + " (is Tavrin running?)");
}

// Only the failure's outermost message: the cause under a context ("read …", "parse rendezvous") is the
// operating system's or the parser's, not the user's to read.
Error hub_client_error(Error failure) {
  const std::string& outermost = failure.context().empty() ? failure.message() : failure.context().back();
  return Error("hub client: " + outermost);
}

}  // namespace tavrin::cua::replay
