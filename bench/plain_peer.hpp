// Stock SQLite beside our encrypted index: a plain file at `path` with the index's journal mode and
// synchronous level and the vault's tables, so a row compares the engines and not their settings.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>
#include <utility>

#include "database/connection.hpp"
#include "database/database_thread.hpp"
#include "database/vault/migrations.hpp"

// `more` runs on the peer's connection after its tables are made (a first page, say).
template <class F>
tavrin::database::DatabaseHandle open_plain_peer(tavrin::database::DatabaseHandle& like, const std::filesystem::path& path, F more) {
  auto settings = like.call_blocking([](tavrin::database::Connection& c) -> tavrin::Result<std::pair<std::string, std::int64_t>> {
    TAVRIN_ASSIGN_OR_RETURN(std::string journal, c.query_text("PRAGMA journal_mode"));
    TAVRIN_ASSIGN_OR_RETURN(std::int64_t synchronous, c.query_int64("PRAGMA synchronous"));
    return std::pair{journal, synchronous};
  });
  if (!settings) throw std::runtime_error(settings.error().what());
  auto opened = tavrin::database::DatabaseHandle::open(path.string());
  if (!opened) throw std::runtime_error(opened.error().what());
  auto made = opened->call_blocking([&](tavrin::database::Connection& c) -> tavrin::Status {
    TAVRIN_RETURN_IF_ERROR(c.exec("PRAGMA journal_mode = " + settings->first));
    TAVRIN_RETURN_IF_ERROR(c.exec("PRAGMA synchronous = " + std::to_string(settings->second)));
    TAVRIN_RETURN_IF_ERROR(tavrin::database::run_migrations(c, tavrin::database::vault::MEMORY_MIGRATIONS));
    return more(c);
  });
  if (!made) throw std::runtime_error(made.error().what());
  return std::move(*opened);
}
