#include "app/commands/dispatch.hpp"

#include <exception>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/commands/args.hpp"
#include "core/encoding.hpp"
#include "core/log.hpp"
#include "core/user_error.hpp"

namespace tavrin::app::commands {

namespace {

namespace fw = platform::framework;
using nlohmann::json;

// Invocations do not carry their window; the interface lives in the main window.
std::optional<fw::Window> calling_window(const fw::AppHandle& app) {
  if (auto main = app.get_window("main")) return main;
  auto all = app.windows();
  if (all.empty()) return std::nullopt;
  return all.front();
}

// Both sides go out as the body gave them: a failure text unchanged, since the caller reads the owner's
// own words; a structured failure as that structure, members in the body's order.
void answer(const fw::InvokeResolver& resolver, const CommandReply& reply) {
  if (reply) {
    resolver.resolve(*reply);
  } else {
    resolver.reject(reply.error().value);
  }
}

// The payload's "__request" member, when it carries a raw request.
RawRequest raw_request_of(const json& payload) {
  RawRequest request;
  auto found = payload.find("__request");
  if (found == payload.end() || !found->is_object()) return request;
  if (auto body = found->find("body"); body != found->end() && body->is_string()) {
    auto bytes = base64_decode(body->get_ref<const std::string&>());
    if (bytes) request.body = std::string(bytes->begin(), bytes->end());
  }
  if (auto headers = found->find("headers"); headers != found->end() && headers->is_object()) {
    for (const auto& [name, value] : headers->items()) {
      if (value.is_string()) request.headers.emplace_back(name, value.get<std::string>());
    }
  }
  return request;
}

std::string thrown_text(std::string_view command, std::string_view what) {
  return fmt::format("command {} failed: {}", command, user_error_text(what));
}

// Decodes, runs and replies on the calling thread.
void run_inline(const fw::AppHandle& app, const CommandSpec& spec, const fw::Invoke& invoke) {
  try {
    auto args = decode_args(spec.name, command_args(spec), invoke.arguments(), invoke.repeated_keys.get());
    if (!args) {
      invoke.resolver.reject(args.error().what());
      return;
    }
    if (!command_has_body(spec)) {
      invoke.resolver.reject(unavailable_text(spec.name));
      return;
    }
    CommandContext ctx(spec.name, app, calling_window(app));
    ctx.set_repeated_keys(invoke.repeated_keys);
    answer(invoke.resolver, spec.inline_body(ctx, *args));
  } catch (const std::exception& e) {
    invoke.resolver.reject(thrown_text(spec.name, e.what()));
  }
}

Task<void> run_task(fw::AppHandle app, const CommandSpec* spec, std::shared_ptr<const json> payload,
                    std::shared_ptr<const std::vector<RepeatedKey>> repeated_keys, fw::InvokeResolver resolver) {
  try {
    static const json kNoPayload = json::object();
    auto args = decode_args(spec->name, command_args(*spec), payload ? *payload : kNoPayload, repeated_keys.get());
    RawRequest request = payload ? raw_request_of(*payload) : RawRequest{};
    payload.reset();
    if (!args) {
      resolver.reject(args.error().what());
      co_return;
    }
    if (!command_has_body(*spec)) {
      resolver.reject(unavailable_text(spec->name));
      co_return;
    }
    CommandContext ctx(spec->name, app, calling_window(app));
    ctx.set_request(std::move(request));
    ctx.set_repeated_keys(std::move(repeated_keys));
    // Named before the co_await: GCC 12 may destroy temporaries of a co_await expression twice.
    Task<CommandReply> body = spec->task_body(std::move(ctx), std::move(*args));
    CommandReply reply = co_await std::move(body);
    answer(resolver, reply);
  } catch (const std::exception& e) {
    resolver.reject(thrown_text(spec->name, e.what()));
  }
}

}  // namespace

void spawn_command_task(const fw::AppHandle& app, const CommandSpec& spec, fw::Invoke invoke) {
  // A command without payload arguments has no use for the payload, unless it carries a raw request;
  // it is dropped here.
  const bool raw = invoke.args && invoke.args->contains("__request");
  std::shared_ptr<const json> payload = command_args(spec).empty() && !raw ? nullptr : std::move(invoke.args);
  spawn(app.executor(), run_task(app, &spec, std::move(payload), std::move(invoke.repeated_keys), std::move(invoke.resolver)),
        fmt::format("command {}", spec.name));
}

void run_command(const fw::AppHandle& app, const CommandSpec& spec, fw::Invoke invoke) {
  if (spec.mode == CommandMode::Task) {
    spawn_command_task(app, spec, std::move(invoke));
    return;
  }
  if (app.on_main_thread()) {
    run_inline(app, spec, invoke);
    return;
  }
  // The framework delivers invocations on a runtime thread; inline commands run one at a time on the
  // main thread, like the window events they share state with.
  auto job = std::make_shared<fw::Invoke>(std::move(invoke));
  const CommandSpec* row = &spec;
  auto work = [app, row, job] { run_inline(app, *row, *job); };
  if (!app.run_on_main_thread(work)) {
    // The event loop has ended: nothing else runs there any more, so this thread stands in for it.
    run_inline(app, spec, *job);
  }
}

std::vector<fw::CommandListing> desktop_command_catalog() {
  std::vector<fw::CommandListing> listing;
  for (const auto& spec : command_table()) {
    listing.push_back({std::string(spec.name), command_has_body(spec), std::string(spec.params)});
  }
  return listing;
}

bool dispatch_desktop_command(const fw::AppHandle& app, fw::Invoke& invoke) {
  const CommandSpec* spec = find_command(invoke.command);
  if (spec == nullptr) return false;
  run_command(app, *spec, std::move(invoke));
  return true;
}

}  // namespace tavrin::app::commands
