#include "database/app/settings.hpp"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "database/app/bound_statement.hpp"
#include "database/app/db.hpp"
#include "database/row_reader.hpp"

namespace tavrin::database::app {

namespace settings_detail {

// The connection's own error text, without the handle's call prefix: "could not save a setting: "
// followed by a trigger's message reads as that message.
Error worded(std::string_view prefix, const Error& error) { return Error(fmt::format("{}{}", prefix, error.what()), error.code()); }

std::int64_t now_unix_seconds(const Clock& clock) { return static_cast<std::int64_t>(unix_seconds(clock.system_now())); }

template <class Json>
Task<Status> set_json(AppDatabase db, std::string key, const Json& value) {
  std::string text;
  try {
    text = value.dump();
  } catch (const nlohmann::json::exception& e) {
    co_return fail(fmt::format("could not encode {}: {}", key, e.what()), "settings_encode");
  }
  co_return co_await set_setting(std::move(db), std::move(key), std::move(text));
}

}  // namespace settings_detail

using namespace settings_detail;

Task<Result<std::optional<std::string>>> get_setting(AppDatabase db, std::string key) {
  auto read = [key = std::move(key)](Connection& c) -> Result<std::optional<std::string>> {
    TAVRIN_ASSIGN_OR_RETURN(auto stmt, prepare_bound(c, "SELECT value FROM settings WHERE key=?1", key));
    return first_row<std::string>(stmt, [](RowReader& row) { return row.text("value"); });
  };
  DatabaseHandle handle = db.connection();
  auto value = co_await handle.call(std::move(read));
  if (!value) co_return fail(worded("could not read a setting: ", value.error()));
  co_return value;
}

Task<Status> set_setting(AppDatabase db, std::string key, std::string value) {
  auto write = [key = std::move(key), value = std::move(value), now = now_unix_seconds(*db.clock())](Connection& c) {
    return exec_bound(c,
                      "INSERT INTO settings (key, value, updated_at) VALUES (?1,?2,?3) ON CONFLICT(key) DO UPDATE SET "
                      "value=excluded.value, updated_at=excluded.updated_at",
                      key, value, now);
  };
  DatabaseHandle handle = db.connection();
  Status written = co_await handle.call(std::move(write));
  if (!written) co_return fail(worded("could not save a setting: ", written.error()));
  co_return written;
}

Task<Status> set_setting_json(AppDatabase db, std::string key, nlohmann::json value) {
  co_return co_await set_json(std::move(db), std::move(key), value);
}

Task<Status> set_setting_json(AppDatabase db, std::string key, nlohmann::ordered_json value) {
  co_return co_await set_json(std::move(db), std::move(key), value);
}

}  // namespace tavrin::database::app
