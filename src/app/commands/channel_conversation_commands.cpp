// The Messaging view's conversation commands; the bodies are the conversation workers' own
// (channels/conversations/commands), run against the profile's conversation service, started on first use.
#include "app/commands/bodies.hpp"

#include <nlohmann/json.hpp>
#include "channels/conversations/commands.hpp"
#include "channels/conversations/service.hpp"

namespace tavrin::app::commands {
namespace channel_conversation_commands_impl {

using channels::ConversationService;

const std::string& conversation_text_arg(const json& args, const char* key) { return args.at(key).get_ref<const std::string&>(); }

template <class T>
std::optional<T> conversation_optional_arg(const json& args, const char* key) {
  const auto it = args.find(key);
  if (it == args.end() || it->is_null()) return std::nullopt;
  return it->get<T>();
}

Task<Result<std::shared_ptr<ConversationService>>> service_of(const CommandContext& ctx) {
  Task<Result<std::shared_ptr<ConversationService>>> starting = channels::conversation_service(ctx.app());
  co_return co_await std::move(starting);
}

Task<CommandReply> json_reply(Task<Result<nlohmann::ordered_json>> task) {
  co_return result_reply(co_await std::move(task));
}

Task<CommandReply> null_or_failure(Task<Status> task) {
  Status done = co_await std::move(task);
  co_return null_reply(done);
}

}  // namespace channel_conversation_commands_impl

using namespace channel_conversation_commands_impl;

#define TAVRIN_CHANNEL_SERVICE(service, ctx)                                    \
  auto service##_started = co_await service_of(ctx);                            \
  if (!service##_started) co_return command_failure(service##_started.error().what()); \
  std::shared_ptr<ConversationService> service = std::move(*service##_started)

Task<CommandReply> channel_list_conversations(CommandContext ctx, json /*args*/) {
  TAVRIN_CHANNEL_SERVICE(service, ctx);
  co_return co_await json_reply(channels::channel_list_conversations(std::move(service)));
}

Task<CommandReply> channel_load_conversation(CommandContext ctx, json args) {
  TAVRIN_CHANNEL_SERVICE(service, ctx);
  channels::ConversationPageRequest request{conversation_text_arg(args, "conversationId"),
                                            conversation_optional_arg<std::int64_t>(args, "beforeSeq"),
                                            conversation_optional_arg<std::uint32_t>(args, "limit")};
  co_return co_await json_reply(channels::channel_load_conversation(std::move(service), std::move(request)));
}

Task<CommandReply> submit_channel_message(CommandContext ctx, json args) {
  channels::DesktopSubmission submission{conversation_text_arg(args, "conversationId"), conversation_text_arg(args, "requestId"),
                                         conversation_text_arg(args, "text"),
                                         conversation_optional_arg<bool>(args, "acknowledgeMirroring").value_or(false)};
  // A text or id that can never be accepted is refused before the service is started for it.
  if (Status checked = channels::check_desktop_submission(submission); !checked) {
    co_return command_failure(checked.error().what());
  }
  TAVRIN_CHANNEL_SERVICE(service, ctx);
  co_return co_await json_reply(channels::submit_channel_message(std::move(service), std::move(submission)));
}

Task<CommandReply> cancel_channel_turn(CommandContext ctx, json args) {
  TAVRIN_CHANNEL_SERVICE(service, ctx);
  co_return co_await null_or_failure(channels::cancel_channel_turn(std::move(service), conversation_text_arg(args, "turnId")));
}

Task<CommandReply> retry_channel_delivery(CommandContext ctx, json args) {
  TAVRIN_CHANNEL_SERVICE(service, ctx);
  co_return co_await json_reply(channels::retry_channel_delivery(std::move(service), conversation_text_arg(args, "deliveryId")));
}

Task<CommandReply> resolve_channel_delivery(CommandContext ctx, json args) {
  TAVRIN_CHANNEL_SERVICE(service, ctx);
  co_return co_await json_reply(channels::resolve_channel_delivery(std::move(service), conversation_text_arg(args, "deliveryId"),
                                                                   conversation_text_arg(args, "resolution")));
}

Task<CommandReply> clear_channel_attachments(CommandContext ctx, json args) {
  TAVRIN_CHANNEL_SERVICE(service, ctx);
  co_return co_await json_reply(
      channels::clear_channel_attachments(std::move(service), conversation_text_arg(args, "conversationId")));
}

Task<CommandReply> retry_channel_attachment_cleanup(CommandContext ctx, json /*args*/) {
  TAVRIN_CHANNEL_SERVICE(service, ctx);
  co_return co_await null_or_failure(channels::retry_channel_attachment_cleanup(std::move(service)));
}

Task<CommandReply> channel_mark_read(CommandContext ctx, json args) {
  TAVRIN_CHANNEL_SERVICE(service, ctx);
  co_return co_await null_or_failure(channels::channel_mark_read(
      std::move(service), conversation_text_arg(args, "conversationId"), args.at("revision").get<std::int64_t>()));
}

Task<CommandReply> channel_attachment_storage(CommandContext ctx, json args) {
  TAVRIN_CHANNEL_SERVICE(service, ctx);
  co_return co_await json_reply(
      channels::channel_attachment_storage(std::move(service), conversation_text_arg(args, "conversationId")));
}

#undef TAVRIN_CHANNEL_SERVICE

}  // namespace tavrin::app::commands
