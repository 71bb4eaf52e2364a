#include "app/commands/command.hpp"

#include <cstdio>
#include <cstdlib>
#include <unordered_map>

#include <fmt/format.h>

#include "app/commands/args.hpp"
#include "core/encoding.hpp"
#include "core/log.hpp"

namespace tavrin::app::commands {

std::unexpected<CommandFailure> command_failure(std::string text) {
  return std::unexpected(CommandFailure{nlohmann::ordered_json(std::move(text))});
}

std::unexpected<CommandFailure> state_not_managed(std::string_view command) {
  return command_failure("state not managed for field `state` on command `" + std::string(command) +
                         "`. You must call `.manage()` before using this command");
}

CommandReply null_reply(const Status& done) {
  if (!done) return command_failure(done.error().what());
  return nlohmann::ordered_json(nullptr);
}

CommandReply result_reply(Result<nlohmann::ordered_json> result) {
  if (!result) return command_failure(result.error().what());
  return std::move(*result);
}

Task<CommandReply> null_reply(Task<Status> task) {
  Status done = co_await std::move(task);
  co_return null_reply(done);
}

Task<CommandReply> result_reply(Task<Result<nlohmann::ordered_json>> task) {
  Result<nlohmann::ordered_json> answer = co_await std::move(task);
  co_return result_reply(std::move(answer));
}

const std::string& text_arg(const nlohmann::json& args, const char* key) {
  return args.at(key).get_ref<const std::string&>();
}

std::optional<std::string> optional_text_arg(const nlohmann::json& args, const char* key) {
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::unexpected<CommandFailure> command_failure(std::string_view command, const Error& error) {
  if (error.context().empty()) return command_failure(error.message());
  // The reply keeps only the outermost context; the log keeps the causes behind it.
  log_line(LogLevel::warn, fmt::format("[commands] {}: ", command), error.what());
  return command_failure(error.context().back());
}

const CommandSpec* find_command(std::string_view name) {
  static const auto* const index = [] {
    auto* map = new std::unordered_map<std::string_view, const CommandSpec*>();
    for (const auto& spec : command_table()) map->emplace(spec.name, &spec);
    return map;
  }();
  auto it = index->find(name);
  return it == index->end() ? nullptr : it->second;
}

namespace {

// The table is part of the program: a declaration that does not parse is a programming error.
std::vector<ArgSpec> parse_or_stop(const CommandSpec& spec) {
  auto args = parse_params(spec.params);
  if (!args) {
    print_stderr_line(fmt::format("command {}: bad parameter declaration: {}", spec.name, args.error().what()));
    std::abort();
  }
  return std::move(*args);
}

}  // namespace

std::vector<ArgSpec> command_args(const CommandSpec& spec) {
  static const auto* const parsed = [] {
    auto* all = new std::vector<std::vector<ArgSpec>>();
    for (const auto& row : command_table()) all->push_back(parse_or_stop(row));
    return all;
  }();
  auto table = command_table();
  if (&spec >= table.data() && &spec < table.data() + table.size()) {
    return (*parsed)[static_cast<std::size_t>(&spec - table.data())];
  }
  return parse_or_stop(spec);
}

bool command_has_body(const CommandSpec& spec) {
  return spec.mode == CommandMode::Inline ? spec.inline_body != nullptr : spec.task_body != nullptr;
}

std::string unavailable_text(std::string_view name) {
  return fmt::format("command_unavailable: {} is not available in this build yet.", name);
}

}  // namespace tavrin::app::commands

namespace tavrin::app::commands {

std::optional<std::string> RawRequest::header(std::string_view name) const {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (const auto& [key, value] : headers) {
    if (key.size() != name.size()) continue;
    bool same = true;
    for (size_t i = 0; i < key.size() && same; ++i) same = lower(key[i]) == lower(name[i]);
    if (same) return value;
  }
  return std::nullopt;
}

std::size_t byte_argument_size(const nlohmann::json& value) {
  return value.is_binary() ? value.get_binary().size() : value.size();
}

std::string byte_argument(const nlohmann::json& value) {
  if (value.is_binary()) return std::string(value.get_binary().begin(), value.get_binary().end());
  std::string bytes;
  bytes.reserve(value.size());
  for (const auto& byte : value) bytes.push_back(static_cast<char>(byte.get<std::uint8_t>()));
  return bytes;
}

CommandReply raw_bytes_reply(std::string_view bytes) {
  nlohmann::ordered_json reply = nlohmann::ordered_json::object();
  reply["__raw"] = base64_encode(ByteView(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  return reply;
}

}  // namespace tavrin::app::commands
