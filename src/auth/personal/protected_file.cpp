#include "auth/personal/protected_file.hpp"

#include <nlohmann/json.hpp>

#include "auth/personal/key.hpp"
#include "core/encoding.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "core/secret_wipe.hpp"
#include "database/storage/sealed_file.hpp"

namespace tavrin::auth::personal {
namespace {

constexpr std::string_view kLogMarker = "TAVRIN-ENCRYPTED-LOG-1\n";
constexpr std::string_view kEncryptedPrefix = "TAVRIN-ENCRYPTED-";
// Protected files are small (keys, sign-in records, captured text); anything bigger is not one of ours.
constexpr std::size_t kMaxProtectedFileBytes = 64 * 1024 * 1024;

struct Envelope {
  std::string key_id;
  std::string value;
};

Result<Envelope> read_envelope(std::string_view line) {
  auto parsed = parse_ordered_json_strict(line);
  if (!parsed || !parsed->is_object()) return fail("Invalid encrypted log");
  auto key_id = parsed->find("key_id");
  auto value = parsed->find("value");
  if (key_id == parsed->end() || value == parsed->end() || !key_id->is_string() || !value->is_string()) {
    return fail("Invalid encrypted log");
  }
  Envelope out{key_id->get<std::string>(), value->get<std::string>()};
  wipe_string(value->get_ref<std::string&>());
  return out;
}

Status append_record(const std::filesystem::path& path, std::string_view line, Bytes& output) {
  TAVRIN_ASSIGN_OR_RETURN(Envelope envelope, read_envelope(line));
  WipedString sealed(std::move(envelope.value));
  if (!database::storage::is_uuid_text(envelope.key_id)) return fail(protected_credential_error_text(false));
  auto key = database::storage::credential_key_from_id(envelope.key_id);
  if (!key) return fail(protected_credential_error_text(true));
  auto label = database::storage::protected_file_label(path);
  if (!label) return fail("Invalid protected filename");
  auto opened = database::storage::open_value(**key, *label, sealed.str());
  if (!opened) return fail("Cannot decrypt log record");
  WipedString text(std::move(*opened));
  auto chunk = base64_decode(text.str());
  if (!chunk) return fail("Invalid log record");
  output.insert(output.end(), chunk->begin(), chunk->end());
  wipe_bytes(std::move(*chunk));
  return {};
}

Result<SecretBytes> read_log(const std::filesystem::path& path, std::string_view records) {
  // Every chunk is shorter than the line that carries it: with room for all of them the buffer never
  // moves, so no earlier plaintext is left behind in storage it gave back.
  Bytes output;
  output.reserve(records.size());
  while (!records.empty()) {
    const std::size_t end = records.find('\n');
    const std::string_view line = records.substr(0, end);
    records = end == std::string_view::npos ? std::string_view() : records.substr(end + 1);
    if (line.empty()) continue;
    if (Status appended = append_record(path, line, output); !appended) {
      wipe_bytes(std::move(output));
      return std::unexpected(std::move(appended).error());
    }
  }
  return SecretBytes(std::move(output));
}

}  // namespace

Result<SecretBytes> read_protected_file(const std::filesystem::path& path) {
  auto read = read_state_file(path, kMaxProtectedFileBytes);
  if (!read) return fail("Cannot read local file");
  WipedString content(std::move(*read));
  const std::string_view bytes = content.str();
  if (bytes.size() >= kLogMarker.size() && bytes.starts_with(kLogMarker)) {
    return read_log(path, bytes.substr(kLogMarker.size()));
  }
  if (bytes.size() >= kEncryptedPrefix.size() && bytes.starts_with(kEncryptedPrefix)) {
    auto opened = database::storage::unseal_file_bytes(path, byte_view(bytes));
    if (!opened) return fail(protected_credential_error_text(opened.error().locked));
    return std::move(*opened);
  }
  return fail("Local file is not encrypted");
}

}  // namespace tavrin::auth::personal
