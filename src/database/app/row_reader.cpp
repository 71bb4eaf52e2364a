#include "database/app/row_reader.hpp"

#include "database/connection.hpp"

namespace tavrin::database::app {

int RowReader::index_of(std::string_view column) const {
  for (int i = 0; i < stmt_.column_count(); ++i) {
    if (stmt_.column_name(i) == column) return i;
  }
  return -1;
}

int RowReader::column(std::string_view name) {
  if (error_) return -1;
  int index = index_of(name);
  if (index < 0) error_ = Error("Invalid column name: " + std::string(name));
  return index;
}

template <class T>
T RowReader::keep(Result<T> value) {
  if (value) return std::move(*value);
  if (!error_) error_ = std::move(value).error();
  return T{};
}

std::string RowReader::text(std::string_view name) {
  int i = column(name);
  return i < 0 ? std::string() : keep(stmt_.get_text(i));
}

std::optional<std::string> RowReader::optional_text(std::string_view name) {
  int i = column(name);
  return i < 0 ? std::nullopt : keep(stmt_.get_optional_text(i));
}

std::int64_t RowReader::int64(std::string_view name) {
  int i = column(name);
  return i < 0 ? 0 : keep(stmt_.get_int64(i));
}

std::optional<std::int64_t> RowReader::optional_int64(std::string_view name) {
  int i = column(name);
  return i < 0 ? std::nullopt : keep(stmt_.get_optional_int64(i));
}

Status RowReader::status() const {
  if (error_) return fail(*error_);
  return {};
}

}  // namespace tavrin::database::app
