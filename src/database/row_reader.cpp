#include "database/row_reader.hpp"

#include <sqlite3.h>

#include "core/text.hpp"

namespace tavrin::database {

int RowReader::index_of(std::string_view column) const {
  // Views of the names where SQLite keeps them, which stay put while the row is read: no copy of each.
  if (!named_) {
    const int count = stmt_.column_count();
    names_.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
      const char* name = sqlite3_column_name(stmt_.raw(), i);
      names_.emplace_back(name != nullptr ? name : "");
    }
    named_ = true;
  }
  for (std::size_t i = 0; i < names_.size(); ++i) {
    if (names_[i] == column) return static_cast<int>(i);
  }
  return -1;
}

int RowReader::column_index(std::string_view name) {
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

// An index below zero stands for a column already found missing (or a read after the first failure):
// it reads nothing.
std::string RowReader::text(int i) { return i < 0 || error_ ? std::string() : keep(stmt_.get_text(i)); }

std::optional<std::string> RowReader::optional_text(int i) {
  return i < 0 || error_ ? std::nullopt : keep(stmt_.get_optional_text(i));
}

std::string RowReader::lossy_text(int i) {
  std::string value = text(i);
  return is_valid_utf8(value) ? value : lossy_utf8(value);
}

std::optional<std::string> RowReader::optional_lossy_text(int i) {
  std::optional<std::string> value = optional_text(i);
  if (value && !is_valid_utf8(*value)) *value = lossy_utf8(*value);
  return value;
}

std::int64_t RowReader::int64(int i) { return i < 0 || error_ ? 0 : keep(stmt_.get_int64(i)); }

std::optional<std::int64_t> RowReader::optional_int64(int i) {
  return i < 0 || error_ ? std::nullopt : keep(stmt_.get_optional_int64(i));
}

double RowReader::real(int i) { return i < 0 || error_ ? 0.0 : keep(stmt_.get_double(i)); }

std::optional<double> RowReader::optional_real(int i) {
  if (i < 0 || error_ || stmt_.column_is_null(i)) return std::nullopt;
  return keep(stmt_.get_double(i));
}

Status RowReader::status() const {
  if (error_) return fail(*error_);
  return {};
}

}  // namespace tavrin::database
