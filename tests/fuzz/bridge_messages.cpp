// The desktop program's interface bridge, fed one message of any text by a client that has shown the
// token, the way tavrin-bridge and the interface reach it. Commands reach a handler that decodes their
// arguments against declarations of the command table's kinds (the argument decoder the program's
// dispatch uses) and answers with what it decoded. Whatever the message, the connection stays, every
// answer is {"id", "ok", "result" | "error"}, and what the decoder takes holds only declared arguments.
#include <stdlib.h>

#include <memory>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/commands/args.hpp"
#include "core/text.hpp"
#include "fuzz/fuzz_target.hpp"
#include "fuzz/scratch_folder.hpp"
#include "platform/framework/app.hpp"
#include "support/bridge_client.hpp"

namespace fw = tavrin::platform::framework;
namespace commands = tavrin::app::commands;
using nlohmann::json;

namespace {

// Declarations in the forms the command table uses, every argument type among them.
constexpr std::pair<const char*, const char*> kDeclarations[] = {
    {"write_page", "payload:{WritePagePayload|vault:text,slug:text,frontmatter:json,body:text}"},
    {"upload", "filename:text bytes:[u8]"},
    {"save_task",
     "id:text input:{ScheduledTaskInput|?title:text,prompt:text,repeat:text,?atMinutes:i64,?daysOfWeek:text,?cron:text,"
     "timezone:text,delivery:text,notify:bool,?~workflowName:text,*~executionPolicy:text}"},
    {"share", "name:text redactions:[{Redaction|stepIndex:u64,redact:bool,label:text}] "
              "?anchor:{ShareAnchor|x:number,y:number,width:number,height:number}"},
    {"values", "name:text values:<text>"},
    {"mode", "mode:(cloud|local|off) ?cloudTarget:text"},
    {"page", "?limit:u32 ?before:i64"},
    {"thread", "id:text agentId:text title:text model:json createdAt:i64 lastMessageAt:i64 pinned:bool ?accessLevel:text"},
    {"item", "?id:uuid"},
    {"radar", "?previous:{RadarCheckSnapshot|ids:[text],gmailEpoch:u64,calendarEpoch:u64}"},
    {"permissions", "?permissions:[(accessibility|inputMonitoring|screenRecording|microphone|automation)]"},
    {"widths", "a:u8 b:u16 c:i32 *d:u64 e:number ?f:[[u8]] g:<[i64]>"},
    {"chat", "messages:json ?sessionId:text onChunk:json"},
};

struct Command {
  std::string name;
  std::vector<commands::ArgSpec> args;
};

std::vector<Command> declared_commands() {
  std::vector<Command> out;
  for (const auto& [name, declaration] : kDeclarations) {
    auto args = commands::parse_params(declaration);
    FUZZ_CHECK(args.has_value());
    out.push_back({name, std::move(*args)});
  }
  return out;
}

bool decode(const std::vector<Command>& table, fw::Invoke& invoke) {
  for (const Command& command : table) {
    if (command.name != invoke.command) continue;
    auto decoded = commands::decode_args(command.name, command.args, invoke.arguments());
    if (!decoded) {
      FUZZ_CHECK(!decoded.error().what().empty());
      invoke.resolver.reject(decoded.error().what());
      return true;
    }
    FUZZ_CHECK(decoded->is_object());
    for (const auto& [key, value] : decoded->items()) {
      FUZZ_CHECK(std::any_of(command.args.begin(), command.args.end(), [&](const auto& arg) { return arg.key == key; }));
    }
    invoke.resolver.resolve(*decoded);
    return true;
  }
  return false;
}

// One program for every input, its event loop on a thread of its own, and one client connected to it.
struct Program {
  tavrin::fuzz::ScratchFolder runtime{"bridge-messages"};
  std::optional<fw::Application> app;
  std::thread loop;
  std::unique_ptr<tavrin::test::BridgeClient> client;
  std::uint64_t sentinel = 0;

  Program() {
    // The bridge file goes to a runtime folder of this process alone; the variable is put back once the
    // bridge has started, as only the start reads it.
    const char* outer = std::getenv("XDG_RUNTIME_DIR");
    const std::optional<std::string> previous = outer ? std::optional<std::string>(outer) : std::nullopt;
    ::setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
    fw::AppConfig config;
    config.version = "0.0.0-fuzz";
    fw::AppBuilder builder(config);
    builder.args({"tavrin"})
        .invoke_handler([table = declared_commands()](const fw::AppHandle&, fw::Invoke& invoke) { return decode(table, invoke); })
        .command_catalog([] { return std::vector<fw::CommandListing>{{"write_page", true}, {"planned", false}}; });
    auto built = std::move(builder).build();
    FUZZ_CHECK(built.has_value());
    app.emplace(std::move(*built));
    if (previous) {
      ::setenv("XDG_RUNTIME_DIR", previous->c_str(), 1);
    } else {
      ::unsetenv("XDG_RUNTIME_DIR");
    }
    loop = std::thread([this] { (void)app->run_until_exit(); });
    connect();
  }
  ~Program() {
    client.reset();
    app->handle().exit(0);
    loop.join();
  }

  void connect() {
    auto info = app->handle().bridge_info();
    FUZZ_CHECK(info.has_value());
    auto connected = tavrin::test::BridgeClient::connect(*info);
    FUZZ_CHECK(connected.has_value());
    client = std::move(*connected);
  }
};

void check_answer(const json& answer) {
  FUZZ_CHECK(answer.is_object() && answer.contains("id"));
  FUZZ_CHECK(answer.contains("ok") && answer["ok"].is_boolean());
  FUZZ_CHECK(answer.contains(answer["ok"].get<bool>() ? "result" : "error"));
}

}  // namespace

TAVRIN_FUZZ_TARGET(bridge_messages) {
  const std::string_view text = tavrin::fuzz::as_text(data, size);
  // A text message carries UTF-8 only: the WebSocket layer refuses anything else before the bridge sees it.
  if (!tavrin::is_valid_utf8(text)) return 0;
  static Program program;
  FUZZ_CHECK(program.client->send_text(std::string(text)).has_value());
  // The bridge answers in the order it read, except commands, which answer when their handler does; an
  // answer still on its way is checked with the next input's.
  const std::string sentinel = "fuzz-" + std::to_string(++program.sentinel);
  FUZZ_CHECK(program.client->send(json{{"id", sentinel}, {"list", "commands"}}).has_value());
  for (;;) {
    auto answer = program.client->receive_answer();
    FUZZ_CHECK(answer.has_value());
    check_answer(*answer);
    if ((*answer)["id"] == sentinel) break;
  }
  FUZZ_CHECK(!program.client->closed(std::chrono::milliseconds(0)));
  return 0;
}
