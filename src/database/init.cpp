#include "database/init.hpp"

#include "database/engine/engine.hpp"
#include "database/vec.hpp"

namespace tavrin::database {

Status initialize_sqlite() {
  TAVRIN_RETURN_IF_ERROR(engine::initialize_engine(), "start the database engine");
  return register_vec_extension();
}

}  // namespace tavrin::database
