#include "database/app/legacy_credentials.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/encoding.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/secret_wipe.hpp"
#include "core/wire/secret_bytes.hpp"
#include "platform/account_context.hpp"
#include "platform/owner_only.hpp"
#include "platform/unique_fd.hpp"

namespace tavrin::database::app {

namespace legacy_detail {

namespace fs = std::filesystem;

enum class Presence { present, absent };

// Walks the relative path one component at a time without following links, so that a linked folder
// on the way cannot send the import (and the deletion) somewhere else.
Result<Presence> inspect_legacy_path(const fs::path& profile_dir, std::string_view relative) {
  fs::path current = profile_dir;
  for (const fs::path& component : fs::path(relative)) {
    current /= component;
    struct stat info {};
    if (::lstat(current.c_str(), &info) != 0) {
      // A file where a folder should be hides the credential as surely as a missing folder does.
      if (errno == ENOENT || errno == ENOTDIR) return Presence::absent;
      return fail("Cannot inspect legacy credential: " + std::string(relative));
    }
    if (S_ISLNK(info.st_mode)) return fail("Cannot archive a linked legacy credential: " + std::string(relative));
  }
  return Presence::present;
}

// The file's exact bytes, read without following a link. Only a regular file is read: a FIFO put in
// its place must not stall the start-up.
Result<SecretBytes> read_legacy_file(const fs::path& profile_dir, std::string_view relative) {
  auto refused = [&] { return fail("Cannot read legacy credential: " + std::string(relative)); };
  platform::UniqueFd dir(::open(profile_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return refused();
  auto file = platform::open_beneath(dir.get(), fs::path(relative), O_RDONLY | O_NONBLOCK);
  if (!file) return refused();
  struct stat info {};
  if (::fstat(file->get(), &info) != 0 || !S_ISREG(info.st_mode)) return refused();
  if (static_cast<std::size_t>(info.st_size) > kDefaultMaxFileBytes) return refused();

  SecretBytes bytes(static_cast<std::size_t>(info.st_size) + 1);
  std::size_t used = 0;
  while (true) {
    if (used == bytes.size()) {
      if (bytes.size() > kDefaultMaxFileBytes) return refused();
      bytes.resize(bytes.size() * 2);
    }
    ssize_t n = ::read(file->get(), bytes.data() + used, bytes.size() - used);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return refused();
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  bytes.resize(used);
  return bytes;
}

// Unlinks the file from its folder as reached without following links, so a folder swapped for a
// link after the walk cannot turn the deletion onto another file.
bool remove_legacy_file(const fs::path& profile_dir, std::string_view relative) {
  const fs::path path(relative);
  platform::UniqueFd dir(::open(profile_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return false;
  auto parent = platform::open_beneath(dir.get(), path.parent_path(), O_RDONLY | O_DIRECTORY);
  if (!parent) return false;
  return ::unlinkat(parent->get(), path.filename().c_str(), 0) == 0;
}

// Says why: every failure of the archive is a fixed text, at most followed by the file's path below the profile
// folder (the store drops the database's own causes), so the line carries no secret and no outside path.
void report_deferred(const Error& error) {
  print_stderr_line("[secrets] Legacy credential cleanup deferred: " + error.what());
}

using Json = nlohmann::ordered_json;

// A parsed document that held tokens: its texts are wiped when it goes, on every return.
struct WipedJson {
  explicit WipedJson(Json parsed) : value(std::move(parsed)) {}
  WipedJson(const WipedJson&) = delete;
  WipedJson& operator=(const WipedJson&) = delete;
  ~WipedJson() { wipe_json_texts(value); }

  Json value;
};

bool is_text_equal(const Json* value, std::string_view expected) {
  return value != nullptr && value->is_string() && value->get_ref<const std::string&>() == expected;
}

}  // namespace legacy_detail

using namespace legacy_detail;

Task<Status> archive_legacy_credential_file(fs::path profile_dir, AppSecretStore store, std::string relative_path) {
  TAVRIN_CO_ASSIGN_OR_RETURN(Presence presence, inspect_legacy_path(profile_dir, relative_path));
  if (presence == Presence::absent) co_return Status{};

  TAVRIN_CO_ASSIGN_OR_RETURN(SecretBytes first, read_legacy_file(profile_dir, relative_path));
  std::string archive_text = base64_encode(first.view());
  std::string archive_key = std::string(kLegacyArchivePrefix) + relative_path;
  auto archived = co_await store.archive_legacy_value(std::move(archive_key), std::move(archive_text));
  wipe_string(archive_text);
  if (!archived) co_return fail(std::move(archived).error());
  if (!*archived) co_return fail("A different legacy credential is already archived");

  // Another process of an older version may have rewritten the file meanwhile: delete only the bytes
  // that are known to be archived.
  auto second = read_legacy_file(profile_dir, relative_path);
  if (!second) co_return fail("Legacy credential changed during protection");
  if (!(*second == first)) {
    co_return fail("Legacy credential changed during protection; close older Tavrin processes and retry");
  }
  if (!remove_legacy_file(profile_dir, relative_path)) {
    co_return fail("Cannot remove archived legacy credential: " + relative_path);
  }
  co_return Status{};
}

Task<void> protect_legacy_credentials(fs::path profile_dir, AppSecretStore store) {
  // Helpers are kept away from the session's credentials, and an archive that cannot be sealed
  // would only fail; the next session load tries again.
  const storage::CredentialKeyRef key = store.credential_key();
  if (key->helper) co_return;
  if (key->kind != storage::CredentialKeyKind::Protected) co_return;
  for (std::string_view relative : kLegacyCredentialFiles) {
    std::string path(relative);
    Status archived = co_await archive_legacy_credential_file(profile_dir, store, std::move(path));
    if (!archived) report_deferred(archived.error());
  }
}

LegacyArchiveDecision scrub_legacy_personal_archive(std::string_view stored_credentials, std::string_view archive_text,
                                                    std::string_view account_id) {
  const LegacyArchiveDecision keep{};
  const WipedJson stored_document{Json::parse(stored_credentials, nullptr, /*allow_exceptions=*/false)};
  const Json& stored = stored_document.value;
  if (stored.is_discarded() || !stored.is_object()) return keep;
  const Json* verified_at = json_member(stored, "verified_at");
  const bool verified = verified_at != nullptr && (verified_at->is_number_unsigned() ||
                                                   (verified_at->is_number_integer() && verified_at->get<long long>() >= 0));
  if (!verified) return keep;
  const Json* stored_user = json_member(stored, "user");
  if (stored_user == nullptr || !is_text_equal(json_member(*stored_user, "id"), account_id)) return keep;

  auto decoded = base64_decode(archive_text);
  if (!decoded) return keep;
  const SecretBytes archive_bytes(std::move(*decoded));
  WipedJson archived_document{Json::parse(archive_bytes.as_string_view(), nullptr, /*allow_exceptions=*/false)};
  Json& archived = archived_document.value;
  if (archived.is_discarded() || !archived.is_object()) return keep;

  if (const Json* user = json_member(archived, "user")) {
    const Json* id = json_member(*user, "id");
    if (id == nullptr) id = json_member(*user, "ID");
    if (id != nullptr && !is_text_equal(id, account_id)) return keep;
  }

  bool changed = false;
  for (const char* name : {"token", "refresh_token"}) {
    const Json* held = json_member(stored, name);
    if (held == nullptr || !held->is_string() || held->get_ref<const std::string&>().empty()) continue;
    auto it = archived.find(name);
    if (it == archived.end() || *it != *held) continue;
    wipe_json_texts(*it);
    archived.erase(it);
    changed = true;
  }
  if (!changed) return keep;
  if (archived.empty()) return {.kind = LegacyArchiveDecision::Kind::Delete, .replacement = {}};
  std::string serialized = archived.dump();
  LegacyArchiveDecision replace{.kind = LegacyArchiveDecision::Kind::Replace, .replacement = base64_encode(byte_view(serialized))};
  wipe_string(serialized);
  return replace;
}

}  // namespace tavrin::database::app
