// The settings store: key to text value (JSON text for structured entries) in the app database table
// `settings`, stamped with the time of the write in whole Unix seconds. Values are opaque here; each
// key's owner decides how to read a value it does not recognise. Credentials never go here: the table
// refuses `mcp.custom_servers`, which lives in the secret store. Several keys that must change together
// go through put_settings_batch (settings_batch.hpp).
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "core/error.hpp"
#include "core/runtime.hpp"

namespace tavrin::database::app {

class AppDatabase;

// The stored value, or none when the key has no row; "could not read a setting: <error>" on failure.
[[nodiscard]] Task<Result<std::optional<std::string>>> get_setting(AppDatabase db, std::string key);

// Inserts or replaces the value in one statement; "could not save a setting: <error>" on failure, the
// previous value staying.
[[nodiscard]] Task<Status> set_setting(AppDatabase db, std::string key, std::string value);

// The value as compact JSON text through set_setting; "could not encode <key>: <error>" (nothing written)
// when it cannot be encoded, such as a string that is not UTF-8.
[[nodiscard]] Task<Status> set_setting_json(AppDatabase db, std::string key, nlohmann::json value);
[[nodiscard]] Task<Status> set_setting_json(AppDatabase db, std::string key, nlohmann::ordered_json value);

}  // namespace tavrin::database::app
