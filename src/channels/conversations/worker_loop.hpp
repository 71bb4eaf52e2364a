// The conversation service's one worker loop: every tick and every wake it scans the conversations, seals
// due albums, starts attachment discovery and preparation, a delivery worker where chunks wait and an
// execution worker where the head turn can run, and closes turns whose media failed. It never runs a turn
// or sends a message itself. Beside it, the authorization check every user of a conversation's chat runs
// first, with the 30-second hold it leaves on a refusal.
//
//   options.supervise_workers = [workers](SharedConversationService service) {
//     return supervise_conversation_workers(std::move(service), workers);
//   };
//   service->shutdown.cancel();  // the loop cancels running turns and preparations, then aborts its tasks
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "channels/store/media_turns.hpp"
#include "core/error.hpp"
#include "core/runtime.hpp"
#include "channels/store/deliveries.hpp"
#include "database/app/channel_conversations.hpp"

namespace tavrin::channels {

class ConversationService;
struct AdapterRegistration;

using database::app::ChannelConversationRecord;

inline constexpr std::size_t kMediaTasksPerService = 4;
inline constexpr std::uint64_t kMediaTasksPerConversation = 2;
inline constexpr std::string_view kPreparationStoppedText =
    "Attachment preparation stopped unexpectedly. Send the file again.";

// What the loop starts that the turn execution and the attachment work own; start-up fills it with theirs,
// tests with fakes.
struct ConversationWorkerServices {
  using RunTurn = std::function<Task<Status>(std::shared_ptr<ConversationService>, ChannelConversationRecord)>;
  using Prepare = std::function<Task<void>(std::shared_ptr<ConversationService>, std::shared_ptr<AdapterRegistration>,
                                           std::string conversation_id, std::string attachment_id)>;
  using Discover = std::function<Task<void>(std::shared_ptr<ConversationService>, std::shared_ptr<AdapterRegistration>,
                                            std::string conversation_id, DueDiscovery job)>;
  using Deliver = std::function<Task<Status>(std::shared_ptr<ConversationService>, ChannelConversationRecord,
                                             std::shared_ptr<AdapterRegistration>)>;

  // Runs at most the conversation's head turn; an error text is logged by the worker.
  RunTurn run_queued_channel_turn;
  // Media tasks; the loop only learns whether they ended normally.
  Prepare prepare_channel_attachment;
  Discover discover_turn_attachments;
  // One delivery pass; empty means the delivery pump.
  Deliver deliver;
};

// Ends only after the service's shutdown token is cancelled, once every task it started has ended.
Task<void> supervise_conversation_workers(std::shared_ptr<ConversationService> service,
                                          ConversationWorkerServices workers);

// One scan as the loop makes it, then waits for the tasks it started and handles their ends.
Task<void> run_one_worker_scan(std::shared_ptr<ConversationService> service, ConversationWorkerServices workers);

// Nothing when the conversation's chat and sender are authorized, else the refusal text; a refusal holds the
// conversation for the service's hold time, and a changed refusal is published.
Task<std::optional<std::string>> check_conversation_authorization(std::shared_ptr<ConversationService> service,
                                                                  ChannelConversationRecord conversation,
                                                                  std::shared_ptr<AdapterRegistration> registration);

}  // namespace tavrin::channels
