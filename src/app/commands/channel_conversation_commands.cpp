// The Messaging view's conversation commands; the bodies are the conversation workers' own
// (channels/conversations/commands), run against the profile's conversation service, started on first use.
#include "app/commands/bodies.hpp"

#include <nlohmann/json.hpp>
#include "channels/conversations/commands.hpp"
#include "channels/conversations/service.hpp"

namespace tavrin::app::commands {
namespace channel_conversation_commands_impl {

using channels::ConversationService;

Task<Result<std::shared_ptr<ConversationService>>> service_of(const CommandContext& ctx) {
  Task<Result<std::shared_ptr<ConversationService>>> starting = channels::conversation_service(ctx.app());
  co_return co_await std::move(starting);
}

}  // namespace channel_conversation_commands_impl

using namespace channel_conversation_commands_impl;

#define TAVRIN_CHANNEL_SERVICE(service, ctx)                                    \
  auto service##_started = co_await service_of(ctx);                            \
  if (!service##_started) co_return command_failure(service##_started.error().what()); \
  std::shared_ptr<ConversationService> service = std::move(*service##_started)

Task<CommandReply> channel_list_conversations(CommandContext ctx, json /*args*/) {
  TAVRIN_CHANNEL_SERVICE(service, ctx);
  co_return co_await result_reply(channels::channel_list_conversations(std::move(service)));
}

Task<CommandReply> channel_load_conversation(CommandContext ctx, json args) {
  TAVRIN_CHANNEL_SERVICE(service, ctx);
  channels::ConversationPageRequest request{text_arg(args, "conversationId"),
                                            optional_arg<std::int64_t>(args, "beforeSeq"),
                                            optional_arg<std::uint64_t>(args, "limit")};
  co_return co_await result_reply(channels::channel_load_conversation(std::move(service), std::move(request)));
}

Task<CommandReply> submit_channel_message(CommandContext ctx, json args) {
  channels::DesktopSubmission submission{text_arg(args, "conversationId"), text_arg(args, "requestId"),
                                         text_arg(args, "text"),
                                         optional_arg<bool>(args, "acknowledgeMirroring").value_or(false)};
  // A text or id that can never be accepted is refused before the service is started for it.
  if (Status checked = channels::check_desktop_submission(submission); !checked) {
    co_return command_failure(checked.error().what());
  }
  TAVRIN_CHANNEL_SERVICE(service, ctx);
  co_return co_await result_reply(channels::submit_channel_message(std::move(service), std::move(submission)));
}

Task<CommandReply> cancel_channel_turn(CommandContext ctx, json args) {
  TAVRIN_CHANNEL_SERVICE(service, ctx);
  co_return co_await null_reply(channels::cancel_channel_turn(std::move(service), text_arg(args, "turnId")));
}

Task<CommandReply> retry_channel_delivery(CommandContext ctx, json args) {
  TAVRIN_CHANNEL_SERVICE(service, ctx);
  co_return co_await result_reply(channels::retry_channel_delivery(std::move(service), text_arg(args, "deliveryId")));
}

Task<CommandReply> resolve_channel_delivery(CommandContext ctx, json args) {
  TAVRIN_CHANNEL_SERVICE(service, ctx);
  co_return co_await result_reply(channels::resolve_channel_delivery(std::move(service), text_arg(args, "deliveryId"),
                                                                   text_arg(args, "resolution")));
}

Task<CommandReply> clear_channel_attachments(CommandContext ctx, json args) {
  TAVRIN_CHANNEL_SERVICE(service, ctx);
  co_return co_await result_reply(
      channels::clear_channel_attachments(std::move(service), text_arg(args, "conversationId")));
}

Task<CommandReply> retry_channel_attachment_cleanup(CommandContext ctx, json /*args*/) {
  TAVRIN_CHANNEL_SERVICE(service, ctx);
  co_return co_await null_reply(channels::retry_channel_attachment_cleanup(std::move(service)));
}

Task<CommandReply> channel_mark_read(CommandContext ctx, json args) {
  TAVRIN_CHANNEL_SERVICE(service, ctx);
  co_return co_await null_reply(channels::channel_mark_read(
      std::move(service), text_arg(args, "conversationId"), args.at("revision").get<std::int64_t>()));
}

Task<CommandReply> channel_attachment_storage(CommandContext ctx, json args) {
  TAVRIN_CHANNEL_SERVICE(service, ctx);
  co_return co_await result_reply(
      channels::channel_attachment_storage(std::move(service), text_arg(args, "conversationId")));
}

#undef TAVRIN_CHANNEL_SERVICE

}  // namespace tavrin::app::commands
