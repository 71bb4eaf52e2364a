#include "database/engine/engine.hpp"

namespace tavrin::database::engine {

Status initialize_engine() { return {}; }

std::optional<CipherLayout> cipher_layout(sqlite3*, const char*) { return std::nullopt; }

Status prepare_keyed_database(sqlite3*, const char*) { return {}; }

}  // namespace tavrin::database::engine
