// The items of a batch run: the files a loop runs over, the loop's body cut out as a workflow of its
// own, one item's body adapted to its file (cached, so an unchanged file is replayed again without any
// model call), and the outcome of a stopped batch.
//
//   for (const std::string& item : list_loop_items(loop.iterable)) {
//     TAVRIN_ASSIGN_OR_RETURN(ReplayWorkflow body, co_await prepare_batch_item(context, workflow, loop, item));
//   }
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "core/error.hpp"
#include "core/runtime.hpp"
#include "cua/adaptation/progress.hpp"
#include "cua/runs/replay_outcome.hpp"
#include "cua/workflow_model.hpp"

namespace tavrin::cua {

// Items as given; a folder's plain, not hidden files passing the glob's extensions, in byte order.
std::vector<std::string> list_loop_items(const LoopIterable& iterable);
// What an item is called in progress texts: its file name, or the whole path when that names none.
std::string batch_item_label(std::string_view item_path);
// Steps [from, to) with the name, title, intent, groups and source hashes; no loops, variables, stats.
ReplayWorkflow body_workflow(const ReplayWorkflow& workflow, std::uint64_t from, std::uint64_t to);
std::optional<std::string> batch_cache_key(const ReplayWorkflow& workflow, const WorkflowLoop& loop,
                                           std::string_view item_path);
std::optional<ReplayWorkflow> load_cached_item(std::string_view key);
void store_cached_item(std::string_view key, const ReplayWorkflow& workflow);
std::optional<std::string> single_slot_source(const ReplayWorkflow& workflow);
Task<Result<ReplayWorkflow>> prepare_batch_item(const AdaptationContext& context, const ReplayWorkflow& workflow,
                                                const WorkflowLoop& loop, std::string item_path);
WorkflowReplayOutcome stopped_batch_outcome(WorkflowReplayOutcome outcome, bool drop_step_count);

// One item's replay and the next item's preparation, together on the calling task until both have
// finished: the preparation's model calls go on while the replay drives the desktop. Neither is cancelled
// when the other ends first (both report through their results, never by throwing).
template <class Replayed, class Prepared>
Task<std::pair<Replayed, Prepared>> replay_while_preparing(Task<Replayed> replay, Task<Prepared> prepare) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto both = on_own_strand_when_bare(std::move(replay) && std::move(prepare));
  auto [replayed, prepared] = co_await std::move(both);
  co_return std::pair<Replayed, Prepared>{std::move(replayed), std::move(prepared)};
}

}  // namespace tavrin::cua
