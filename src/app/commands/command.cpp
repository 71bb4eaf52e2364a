#include "app/commands/command.hpp"

#include <cstdio>
#include <cstdlib>
#include <unordered_map>

#include <fmt/format.h>

#include "app/commands/args.hpp"
#include "core/log.hpp"

namespace tavrin::app::commands {

std::unexpected<CommandFailure> command_failure(std::string text) {
  return std::unexpected(CommandFailure{nlohmann::json(std::move(text))});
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

const std::vector<ArgSpec>& command_args(const CommandSpec& spec) {
  static const auto* const parsed = [] {
    auto table = command_table();
    auto* all = new std::vector<std::vector<ArgSpec>>();
    all->reserve(table.size());
    for (const auto& row : table) {
      auto args = parse_params(row.params);
      if (!args) {
        // The table is part of the program: a row that does not parse is a programming error.
        std::fprintf(stderr, "command %.*s: bad parameter declaration: %s\n", static_cast<int>(row.name.size()),
                     row.name.data(), args.error().what().c_str());
        std::abort();
      }
      all->push_back(std::move(*args));
    }
    return all;
  }();
  auto table = command_table();
  if (&spec < table.data() || &spec >= table.data() + table.size()) {
    std::fprintf(stderr, "command %.*s is not a row of the command table\n", static_cast<int>(spec.name.size()),
                 spec.name.data());
    std::abort();
  }
  return (*parsed)[static_cast<std::size_t>(&spec - table.data())];
}

std::string unavailable_text(std::string_view name) {
  return fmt::format("command_unavailable: {} is not available in this build yet.", name);
}

}  // namespace tavrin::app::commands
