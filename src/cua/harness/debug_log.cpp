#include "cua/harness/debug_log.hpp"

#include <chrono>

#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "core/encoding.hpp"
#include "core/log.hpp"
#include "core/secret_wipe.hpp"
#include "database/storage/sealed_value.hpp"

namespace tavrin::cua {

DebugLogWriter::DebugLogWriter(std::string key_id, std::function<Result<std::string>(std::string_view)> seal,
                               std::FILE* file, std::shared_ptr<const tavrin::Clock> clock)
    : key_id_(std::move(key_id)), seal_(std::move(seal)), file_(file), clock_(std::move(clock)) {}

DebugLogWriter::~DebugLogWriter() {
  if (file_ != nullptr) std::fclose(file_);
}

Status DebugLogWriter::write_line(std::string line) {
  std::lock_guard lock(mutex_);
  if (closed_) {
    wipe_string(line);
    return {};
  }
  std::string encoded = base64_encode(byte_view(line));
  wipe_string(line);
  auto sealed = seal_ ? seal_(encoded) : Result<std::string>(fail("no key"));
  wipe_string(encoded);
  if (!sealed) return fail("Cannot encrypt log record");
  nlohmann::ordered_json stored;
  stored["key_id"] = key_id_;
  stored["value"] = std::move(*sealed);
  const std::string out = stored.dump() + "\n";
  if (file_ == nullptr || std::fwrite(out.data(), 1, out.size(), file_) != out.size() || std::fflush(file_) != 0) {
    return fail("write debug log record");
  }
  return {};
}

void DebugLogWriter::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  if (file_ != nullptr) std::fclose(file_);
  file_ = nullptr;
}

std::function<Result<std::string>(std::string_view)> credential_sealer(std::string key_id,
                                                                        std::string associated_data) {
  return [key_id = std::move(key_id), ad = std::move(associated_data)](std::string_view text) -> Result<std::string> {
    TAVRIN_ASSIGN_OR_RETURN(auto key, database::storage::credential_key_from_id(key_id));
    return database::storage::seal_value(*key, ad, text);
  };
}

void debug_log_record(const std::shared_ptr<DebugLogWriter>& log, std::string_view kind, nlohmann::json fields) {
  DebugLogWriter* writer = log.get();
  if (writer == nullptr) return;
  nlohmann::json record{{"ts", unix_millis(writer->clock().system_now())}, {"kind", std::string(kind)}};
  if (fields.is_object()) {
    for (auto& [key, value] : fields.items()) record[key] = std::move(value);
  }
  // A failed write loses this record only; the caller never hears of it, the log does.
  Status written = writer->write_line(record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
  if (!written && writer->first_failure()) {
    log_warn("computer-use", "debug log records are being lost: {}", written.error().what());
  }
}

void end_debug_log(const std::shared_ptr<DebugLogWriter>& log) {
  if (!log) return;
  debug_log_record(log, "end", nlohmann::json::object());
  log->close();
}

}  // namespace tavrin::cua
