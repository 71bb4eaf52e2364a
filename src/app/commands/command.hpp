// The desktop command surface: every command name the interface may invoke, with the way it runs
// (inline on the framework's main thread, or as a task on the async runtime), the subsystem that owns
// its body, and its payload arguments. One row per command lives in table.cpp; the dispatcher
// (dispatch.hpp) finds the row, decodes the arguments (args.hpp) and runs the body.
//
// An owner makes its command available by pointing the row's body at its own function:
//   CommandReply get_window_zoom_command(const CommandContext& ctx, const nlohmann::json& args);
// A body that builds its answer as nlohmann::ordered_json returns it as it is, without converting it to
// nlohmann::json (which would sort its keys).
// `args` holds exactly the decoded payload arguments, present ones only, already checked against the
// row's declared types, so a body may read them without further checks.
#pragma once

#include <concepts>
#include <expected>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/runtime.hpp"
#include "platform/framework/app.hpp"

namespace tavrin::app::commands {

enum class CommandMode { Inline, Task };

// What a failed body replies with: usually a JSON string (one full sentence), for a few commands a
// structure of their own, which reaches the caller as that structure.
struct CommandFailure {
  nlohmann::ordered_json value;
};

// Results and failures are ordered_json so that their members reach the caller in the order the body
// built them; a nlohmann::json value converts to it with its keys sorted.
using CommandReply = std::expected<nlohmann::ordered_json, CommandFailure>;

// A failure that is a text.
std::unexpected<CommandFailure> command_failure(std::string text);
// A failure made from an Error: the outermost context alone when the error carries context (the whole
// chain then goes to the log under `command`), else its message.
std::unexpected<CommandFailure> command_failure(std::string_view command, const Error& error);
// The surface's refusal of `command` when the managed state it takes (under the argument name `state`) was
// never registered.
std::unexpected<CommandFailure> state_not_managed(std::string_view command);
// Null on success, else the failure's text.
CommandReply null_reply(const Status& done);
// The value on success, else the failure's text.
CommandReply result_reply(Result<nlohmann::ordered_json> result);
// The same for a value that becomes JSON.
template <class T>
requires(!std::same_as<T, nlohmann::ordered_json>) CommandReply result_reply(Result<T> result) {
  if (!result) return command_failure(result.error().what());
  return nlohmann::ordered_json(std::move(*result));
}
// The same two for a body that awaits its owner's task.
Task<CommandReply> null_reply(Task<Status> task);
Task<CommandReply> result_reply(Task<Result<nlohmann::ordered_json>> task);

// A body's arguments have their declared types already: a required text argument is a string.
const std::string& text_arg(const nlohmann::json& args, const char* key);
// An optional text argument; none when it is absent or not a string.
std::optional<std::string> optional_text_arg(const nlohmann::json& args, const char* key);
// An optional argument of any type; none when it is absent or null.
template <class T>
std::optional<T> optional_arg(const nlohmann::json& args, const char* key) {
  const auto it = args.find(key);
  if (it == args.end() || it->is_null()) return std::nullopt;
  return it->get<T>();
}

// A raw request: the body as bytes, or the payload itself when the body was JSON, and the request
// headers. Over the bridge it travels as the payload member "__request": {"body": base64 of the bytes
// (absent for a JSON body), "headers": {name: value}}.
struct RawRequest {
  std::optional<std::string> body;  // raw bytes; none for a JSON body
  std::vector<std::pair<std::string, std::string>> headers;
  // The header's value, names compared without regard to ASCII case.
  std::optional<std::string> header(std::string_view name) const;
};
// A `[u8]` argument: a JSON array of integers, or the bytes the bridge read it into.
std::size_t byte_argument_size(const nlohmann::json& value);
std::string byte_argument(const nlohmann::json& value);

// A reply of raw bytes; over the bridge it is the object {"__raw": base64 of the bytes}.
CommandReply raw_bytes_reply(std::string_view bytes);

// What the framework supplies without reading the payload.
class CommandContext {
 public:
  CommandContext(std::string_view command, platform::framework::AppHandle app,
                 std::optional<platform::framework::Window> window)
      : command_(command), app_(std::move(app)), window_(std::move(window)) {}

  // The invoked command's name (the table's own copy, valid for the whole program).
  std::string_view command() const { return command_; }

  const platform::framework::AppHandle& app() const { return app_; }
  // The window whose interface made the call. Invocations do not name their window yet, so this is the
  // main window (or the first open one); none only when no window is open.
  const std::optional<platform::framework::Window>& window() const { return window_; }
  // The invocation's raw request, for the commands that read one.
  const RawRequest& request() const { return request_; }
  void set_request(RawRequest request) { request_ = std::move(request); }
  // The keys the invocation's arguments gave more than once (the way to each from the argument object),
  // for a body that reads a record of its argument with the record's own reader.
  std::span<const RepeatedKey> repeated_keys() const {
    return repeated_keys_ ? std::span<const RepeatedKey>(*repeated_keys_) : std::span<const RepeatedKey>();
  }
  void set_repeated_keys(std::shared_ptr<const std::vector<RepeatedKey>> keys) { repeated_keys_ = std::move(keys); }
  // A shared state object registered at start-up, by type.
  template <class T>
  std::shared_ptr<T> state() const {
    return app_.state<T>();
  }

 private:
  std::string_view command_;
  platform::framework::AppHandle app_;
  std::optional<platform::framework::Window> window_;
  RawRequest request_;
  std::shared_ptr<const std::vector<RepeatedKey>> repeated_keys_;
};

using InlineBody = CommandReply (*)(const CommandContext& ctx, const nlohmann::json& args);
using TaskBody = Task<CommandReply> (*)(CommandContext ctx, nlohmann::json args);

// The declared type of one payload argument.
enum class ArgKind {
  Text,
  Bool,
  U8,
  U16,
  U32,
  U64,
  I32,
  I64,
  Number,  // any JSON number, as a 64-bit float
  Any,     // any JSON value, null included
  Uuid,    // a JSON string holding a UUID (32 hex digits, optionally grouped 8-4-4-4-12 by hyphens)
  Struct,  // a JSON object; `name` is the record's type, its members are the owner's to check
  Map,     // a JSON object whose member values all have the element type
  Array,   // a JSON array whose items all have the element type
  Enum,    // one of `variants`, a JSON string, case-sensitive
};

struct ArgSpec;

struct ArgType {
  ArgKind kind = ArgKind::Any;
  std::string name;                    // Struct: the record's type name
  std::vector<std::string> variants;   // Enum
  std::shared_ptr<const ArgType> item; // Array and Map: the element type
  // Struct: the members that are checked, when declared; other members are left to the owner.
  std::shared_ptr<const std::vector<ArgSpec>> members;
  // Struct: a member the text gave twice keeps its last value, as the parsed object has it, instead of
  // being refused.
  bool last_value_wins = false;
};

struct ArgSpec {
  std::string key;
  ArgType type;
  bool required = true;
  // For an optional argument: whether null counts as absent ("?key"), or is a value that must fit the
  // type ("*key", a record member that takes a default when absent).
  bool null_is_absent = true;
  // For a record member ("?~key" or "*~key"): the array form may end before it, and it is then absent, as
  // when an object leaves it out. Only members at the end of a record may be marked so.
  bool trailing_default = false;
};

struct CommandSpec {
  std::string_view name;
  CommandMode mode;
  // The subsystem (or, for this surface's own commands, the group) whose body runs.
  std::string_view owner;
  // Payload arguments in declared order, in the compact form that args.hpp parses:
  // "name:text ?limit:u32 indices:[u32] action:(in|out|reset) values:<text> strategy:{ComplexityStrategy}"
  // "edits:[{StepInstructionEdit|index:u64,instruction:text}]" (a record with the members to check).
  std::string_view params;
  InlineBody inline_body = nullptr;  // inline rows
  TaskBody task_body = nullptr;      // task rows
};

// Every command of the program, in table order.
std::span<const CommandSpec> command_table();
// Exact, byte-for-byte lookup; null when the name is not a command.
const CommandSpec* find_command(std::string_view name);
// The row's parsed payload arguments: the table's rows are parsed once, at first use; a row outside the
// table (a test's) at each call.
std::vector<ArgSpec> command_args(const CommandSpec& spec);

// Whether the row has the body its mode runs: the dispatcher answers a row without one with
// unavailable_text, and the command list shows it as not available.
bool command_has_body(const CommandSpec& spec);

// The reply of a command whose owner is not part of this build yet.
std::string unavailable_text(std::string_view name);

}  // namespace tavrin::app::commands
