#include "channels/inbound/whatsapp_session.hpp"

#include "core/json.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "database/app/db.hpp"
#include "database/encrypted/whatsapp_store.hpp"

namespace tavrin::channels::inbound {
namespace {

constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS whatsapp_auth_state (type TEXT NOT NULL, id TEXT NOT NULL, value TEXT NOT NULL, "
    "PRIMARY KEY (type, id)) WITHOUT ROWID;";

std::optional<std::string> json_string(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string() || it->get<std::string>().empty()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

Task<Result<std::map<std::string, std::string>>> WhatsAppSessionStore::get(std::string type,
                                                                            std::vector<std::string> ids) {
  auto read = [type = std::move(type), ids = std::move(ids)](
                  database::Connection& conn) -> Result<std::map<std::string, std::string>> {
    TAVRIN_ASSIGN_OR_RETURN(auto stmt, conn.prepare("SELECT value FROM whatsapp_auth_state WHERE type=?1 AND id=?2"));
    std::map<std::string, std::string> values;
    for (const std::string& id : ids) {
      stmt.reset();
      TAVRIN_RETURN_IF_ERROR(stmt.bind(1, type));
      TAVRIN_RETURN_IF_ERROR(stmt.bind(2, id));
      TAVRIN_ASSIGN_OR_RETURN(bool row, stmt.step());
      if (row) {
        TAVRIN_ASSIGN_OR_RETURN(std::string value, stmt.get_text(0));
        values.emplace(id, std::move(value));
      }
    }
    return values;
  };
  co_return co_await db_.call(std::move(read));
}

Task<Status> WhatsAppSessionStore::set(nlohmann::json changes) {
  if (!changes.is_object()) co_return fail("auth-state changes must be an object");
  auto write = [changes = std::move(changes)](database::Connection& conn) -> Status {
    return database::with_immediate_transaction(conn, [&](database::Connection& tx) -> Status {
      TAVRIN_ASSIGN_OR_RETURN(auto put, tx.prepare("INSERT INTO whatsapp_auth_state (type, id, value) VALUES "
                                                   "(?1, ?2, ?3) ON CONFLICT(type, id) DO UPDATE SET value=?3"));
      TAVRIN_ASSIGN_OR_RETURN(auto drop, tx.prepare("DELETE FROM whatsapp_auth_state WHERE type=?1 AND id=?2"));
      for (const auto& [type, entries] : changes.items()) {
        if (!entries.is_object()) return fail("auth-state changes of " + type + " must be an object");
        for (const auto& [id, value] : entries.items()) {
          auto& stmt = value.is_null() ? drop : put;
          stmt.reset();
          TAVRIN_RETURN_IF_ERROR(stmt.bind(1, type));
          TAVRIN_RETURN_IF_ERROR(stmt.bind(2, id));
          if (!value.is_null()) {
            if (!value.is_string()) return fail("auth-state value must be text");
            TAVRIN_RETURN_IF_ERROR(stmt.bind(3, value.get_ref<const std::string&>()));
          }
          TAVRIN_RETURN_IF_ERROR(stmt.step());
        }
      }
      return {};
    });
  };
  co_return co_await db_.call(std::move(write));
}

Task<Result<WhatsAppSessionStore::Identity>> WhatsAppSessionStore::identity() {
  std::vector<std::string> ids{"creds"};
  auto read = get("creds", std::move(ids));
  TAVRIN_CO_ASSIGN_OR_RETURN(auto values, co_await std::move(read));
  Identity identity;
  auto it = values.find("creds");
  if (it == values.end()) co_return identity;
  auto creds = tavrin::parse_json_or_discarded(it->second);
  if (creds.is_object() && creds.contains("me") && creds["me"].is_object()) {
    identity.phone = json_string(creds["me"], "id");
    identity.lid = json_string(creds["me"], "lid");
  }
  co_return identity;
}

Task<Result<std::shared_ptr<WhatsAppSessionStore>>> open_whatsapp_session_store() {
  if (auto path = database::encrypted::whatsapp_database_path(); !path) {
    co_return std::unexpected(Error(path.error().what(), std::string(kWhatsAppStorePathUnavailable)));
  }
  auto opened = std::make_shared<std::optional<database::DatabaseHandle>>();
  database::encrypted::WhatsAppStoreOpen open = [opened](const database::encrypted::WhatsAppStoreConfig& config) -> Status {
    // Owner-only from its first byte, as the other databases are (its log files take its mode), rather than
    // SQLite's default, which lets every user read it.
    TAVRIN_RETURN_IF_ERROR(database::app::create_private_database_file(config.path));
    TAVRIN_ASSIGN_OR_RETURN(database::DatabaseHandle handle, database::DatabaseHandle::open(config.path.string()));
    auto hook = config.connection_hook;
    TAVRIN_RETURN_IF_ERROR(handle.call_blocking([hook](database::Connection& conn) -> Status {
      if (!hook) return fail("WhatsApp session store has no keying hook");
      TAVRIN_RETURN_IF_ERROR((*hook)(conn));
      return conn.exec(kSchema);
    }));
    opened->emplace(std::move(handle));
    return {};
  };
  database::encrypted::WhatsAppStoreConfig config;
  auto opening = database::encrypted::open_whatsapp_session_store(std::move(config), std::move(open));
  Status status = co_await std::move(opening);
  if (!status) co_return fail("could not open the WhatsApp session store: " + status.error().what());
  co_return std::make_shared<WhatsAppSessionStore>(std::move(**opened));
}

Status remove_whatsapp_session_files(const std::filesystem::path& store) {
  const std::string base = store.string();
  for (const char* suffix : {"", "-wal", "-shm", ".key", ".encrypted"}) {
    const std::string path = base + suffix;
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return fail(fmt::format("could not remove {}: {}", path, std::strerror(errno)));
    }
  }
  return {};
}

Task<Status> discard_whatsapp_session(DiscardOptions options) {
  std::filesystem::path store;
  if (options.store) {
    store = *options.store;
  } else {
    TAVRIN_CO_ASSIGN_OR_RETURN(store, database::encrypted::whatsapp_database_path());
  }
  Status pass;
  for (int attempt = 1; attempt <= 5; ++attempt) {
    pass = remove_whatsapp_session_files(store);
    if (pass || attempt == 5) break;
    std::string line = fmt::format("[whatsapp] discard attempt {} failed, retrying: {}", attempt, pass.error().what());
    if (options.diagnostics) {
      options.diagnostics(line);
    } else {
      std::fprintf(stderr, "%s\n", line.c_str());
    }
    if (options.pause) {
      co_await options.pause(std::chrono::milliseconds(200));
    } else {
      co_await sleep_for(std::chrono::milliseconds(200));
    }
  }
  co_return pass;
}

}  // namespace tavrin::channels::inbound
