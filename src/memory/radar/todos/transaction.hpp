// The Radar to-do store's transactions: "BEGIN DEFERRED", the body, then "COMMIT"; any failure, and a
// body that asks not to keep its writes, ends in "ROLLBACK" while the connection is still inside.
#pragma once

#include <utility>

#include "core/error.hpp"
#include "database/connection.hpp"

namespace tavrin::memory::radar::todos {

// What a transaction's body answers: its value and whether to keep what it wrote.
template <class T>
struct Outcome {
  T value;
  bool commit = true;
};

inline void rollback_if_open(database::Connection& conn) {
  if (!conn.autocommit()) (void)conn.exec("ROLLBACK");  // an error of the rollback itself is dropped
}

template <class T, class Body>
Result<T> in_transaction(database::Connection& conn, Body body) {
  TAVRIN_RETURN_IF_ERROR(conn.exec("BEGIN DEFERRED"));
  database::RollbackGuard guard(conn);
  Result<Outcome<T>> outcome = body();
  if (!outcome) {
    rollback_if_open(conn);
    return std::unexpected(std::move(outcome).error());
  }
  if (!outcome->commit) {
    rollback_if_open(conn);
    return std::move(outcome->value);
  }
  if (Status committed = conn.exec("COMMIT"); !committed) {
    rollback_if_open(conn);
    return std::unexpected(std::move(committed).error());
  }
  return std::move(outcome->value);
}

}  // namespace tavrin::memory::radar::todos
