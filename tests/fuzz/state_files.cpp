// The readers of state files that a user or another program may have edited. The first byte picks the
// file: the sign-in record (auth.tavrin), a session answer, the device list, the provider registry,
// current-user.json read from the data folder, a sealed file's content, or a sealed value as stored in
// the app database (text or bytes). Each refuses what it cannot
// read; what a writer exists for writes out and reads back as the same value.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "accounts/account_startup.hpp"
#include "auth/personal/sessions.hpp"
#include "auth/personal_credential.hpp"
#include "core/bytes.hpp"
#include "core/text.hpp"
#include "database/storage/sealed_file.hpp"
#include "database/storage/sealed_value.hpp"
#include "fuzz/fuzz_target.hpp"
#include "fuzz/scratch_folder.hpp"
#include "models/providers/registry.hpp"

namespace fs = std::filesystem;

namespace {

// Data and configuration folders of this process alone: current-user.json and the data protection key
// live there.
const fs::path& scratch_home() {
  static const tavrin::fuzz::ScratchFolder folder("state");
  static const bool prepared = [] {
    const fs::path& dir = folder.path();
    fs::create_directories(dir / "data");
    fs::create_directories(dir / "config");
    fs::permissions(dir / "config", fs::perms::owner_all);
    ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
    return true;
  }();
  (void)prepared;
  return folder.path();
}

}  // namespace

TAVRIN_FUZZ_TARGET(state_files) {
  if (size == 0) return 0;
  namespace personal = tavrin::auth::personal;
  const std::string_view text = tavrin::fuzz::as_text(data + 1, size - 1);
  switch (data[0] % 8) {
    case 0:
      if (auto profile = personal::parse_stored_credential(text)) {
        auto written = personal::serialize_personal_credential(*profile);
        FUZZ_CHECK(written.has_value());
        auto again = personal::parse_stored_credential(*written);
        FUZZ_CHECK(again.has_value());
        auto rewritten = personal::serialize_personal_credential(*again);
        FUZZ_CHECK(rewritten && *rewritten == *written);
      }
      break;
    case 1:
      (void)personal::parse_session_tokens(text);
      break;
    case 2:
      (void)personal::read_devices_json(text);
      break;
    case 3:
      if (auto file = tavrin::models::providers::read_providers_file(text)) {
        auto written = tavrin::models::providers::write_providers_file_json(*file);
        FUZZ_CHECK(written.has_value());
        auto again = tavrin::models::providers::read_providers_file(*written);
        FUZZ_CHECK(again.has_value());
        FUZZ_CHECK(*again == *file);
      }
      break;
    case 4: {
      scratch_home();
      auto path = tavrin::accounts::current_user_path();
      FUZZ_CHECK(path.has_value());
      fs::create_directories(path->parent_path());
      {
        std::ofstream out(*path, std::ios::binary | std::ios::trunc);
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
      }
      if (auto user = tavrin::accounts::read_current_user(); user && *user) {
        // A user id read back is one the writer takes and the reader then gives again.
        FUZZ_CHECK(tavrin::accounts::write_current_user(*user).has_value());
        auto again = tavrin::accounts::read_current_user();
        FUZZ_CHECK(again && *again == *user);
      }
      break;
    }
    case 5: {
      scratch_home();
      const fs::path path = scratch_home() / "auth.key";
      (void)tavrin::database::storage::unseal_file_bytes(path, tavrin::byte_view(text));
      // Sealed and opened again under the same name, any content comes back as it was.
      auto sealed = tavrin::database::storage::seal_file_bytes(path, tavrin::byte_view(text));
      if (sealed) {
        auto opened = tavrin::database::storage::unseal_file_bytes(path, *sealed);
        FUZZ_CHECK(opened.has_value());
        FUZZ_CHECK(opened->as_string_view() == text);
      }
      break;
    }
    case 6:
    case 7: {
      scratch_home();
      namespace storage = tavrin::database::storage;
      static const auto key = storage::credential_key_from_id("6f9619ff-8b86-4d01-b42d-00cf4fc964ff");
      FUZZ_CHECK(key.has_value());
      if (data[0] % 8 == 6) {
        (void)storage::open_value(**key, "auth.tavrin", text);
        auto sealed = storage::seal_value(**key, "auth.tavrin", text);
        FUZZ_CHECK(sealed.has_value());
        // Only text opens: the secret writer refuses other bytes before they are sealed.
        auto opened = storage::open_value(**key, "auth.tavrin", *sealed);
        if (tavrin::is_valid_utf8(text)) {
          FUZZ_CHECK(opened && *opened == text);
        } else {
          FUZZ_CHECK(!opened && storage::is_unreadable(opened.error()));
        }
        // Bound to its name: under another it does not open.
        FUZZ_CHECK(!storage::open_value(**key, "auth.tavrin2", *sealed));
      } else {
        (void)storage::open_bytes(**key, "legacy.file.secrets/auth.json", tavrin::byte_view(text));
      }
      break;
    }
  }
  return 0;
}
