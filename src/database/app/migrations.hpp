// The app database's schema: the ordered list of named SQL migrations that builds every table, index
// and trigger of data/app.sqlite. Applied by rename_app_migrations (database/db.hpp) on every open.
#pragma once

#include <span>

#include "database/db.hpp"

namespace tavrin::database::app {

// 30 entries, 0001_chat.sql to 0030_channel_attachments.sql, in the order they are applied.
extern const std::span<const Migration> APP_MIGRATIONS;

}  // namespace tavrin::database::app
