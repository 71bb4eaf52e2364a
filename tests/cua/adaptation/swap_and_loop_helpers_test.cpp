// The pieces the adaptation drivers are built from: matching a swap's old source, naming its new file,
// the typed runs of a document, the batch word test, the loop_binding answer, the document-update cut,
// the items of a folder and the batch cache.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/files.hpp"
#include "cua/adaptation/adaptation_fixture.hpp"
#include "cua/adaptation/batch_items.hpp"
#include "cua/adaptation/loop_requests.hpp"
#include "cua/adaptation/source_swaps.hpp"
#include "cua/library/workflow_folders.hpp"
#include "cua/workflow_store.hpp"
#include "cua/recording_draft/storage.hpp"
#include "platform/account_context.hpp"
#include "platform/unique_fd.hpp"
#include "support/eventually.hpp"
#include "support/scoped_env.hpp"

namespace tavrin::cua {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::make_step;
using test::tool_call;

ReplayStep key_step(std::string name) {
  ReplayStep s = make_step("key_press");
  s.key_name = std::move(name);
  return s;
}

TEST(SourceSwapMatching, TheNewFileIsNamedBesideTheOldOneUnlessItIsAPath) {
  const std::vector<std::tuple<std::string, std::string, std::string>> cases{
      {R"(C:\Docs\receipt1.pdf)", "receipt2", R"(C:\Docs\receipt2.pdf)"},
      {R"(C:\Docs\receipt1.pdf)", "receipt2.png", R"(C:\Docs\receipt2.png)"},
      {R"(C:\Docs\receipt1.pdf)", R"(D:\Scans\r2.pdf)", R"(D:\Scans\r2.pdf)"},
      {"/home/u/Documents/r1.txt", "r2", "/home/u/Documents/r2.txt"},
      {"report", "final", "final"},
      // A relative path is taken from the old file's folder, never from wherever the program runs.
      {R"(C:\a\b.txt)", R"(sub\c)", R"(C:\a\sub\c.txt)"},
      {"/home/u/Documents/r1.txt", "scans/r2.pdf", "/home/u/Documents/scans/r2.pdf"},
      {"/home/u/Documents/r1.txt", "../Scans/r2", "/home/u/Documents/../Scans/r2.txt"},
      {R"(C:\Docs\receipt1.pdf)", "D:/Scans/r2.pdf", "D:/Scans/r2.pdf"},
      {"/home/u/Documents/r1.txt", "~/Scans/r2.pdf", "~/Scans/r2.pdf"},
      // A file right under the root: its folder is the root, on either side.
      {"/home/u/Documents/r1.txt", "/r2.pdf", "/r2.pdf"},
      {"/r1.txt", "r2", "/r2.txt"},
      // A name ending in a dot has an extension, the empty one.
      {"/home/u/Documents/r1.txt", "r2.", "/home/u/Documents/r2."},
      {"/home/u/Documents/r1.", "r2", "/home/u/Documents/r2."},
      {"/home/u/Documents/r1.txt", ".r2", "/home/u/Documents/.r2.txt"},
  };
  for (const auto& [recorded, replacement, expected] : cases) {
    EXPECT_EQ(resolve_replacement_path(recorded, replacement), expected) << recorded << " + " << replacement;
  }
}

TEST(SourceSwapMatching, FileStepsAndFilledFieldsMatchByContainmentInAsciiCaseOnly) {
  ReplayWorkflow w;
  ReplayStep edited = make_step("attach");
  edited.typed_text = R"(C:\Docs\receipt1.pdf)";
  edited.instruction_edited = true;
  ReplayStep attach = edited;
  attach.instruction_edited = false;
  w.steps = {edited, attach, test::with_slot(test::typing("1"), "total", "Source", "receipt1.pdf"),
             test::with_slot(test::typing("2"), "tip", "source", "RECEIPT1.PDF")};
  EXPECT_EQ(find_file_step(w, "Receipt1"), 1u);
  EXPECT_EQ(find_file_step(w, ""), 1u);
  EXPECT_EQ(steps_filled_from_source(w, "receipt1"), (std::vector<std::size_t>{3}));
  EXPECT_FALSE(source_names_match("ÄRZTE", "ärzte"));
  EXPECT_TRUE(is_conditional_instruction("Enter the tip, OTHERWISE DO NOTHING"));
  EXPECT_TRUE(is_conditional_instruction("If present, enter it"));
}

TEST(SourceSwapMatching, ATypingRunIsTheFirstShortestOneAndKeyNamesAreExact) {
  std::vector<ReplayStep> steps{make_step("click"), test::typing("Milk"), key_step("tab"), test::typing("2"), key_step("enter")};
  EXPECT_EQ(find_typing_run(steps, "Milk\t2\n"), (std::pair<std::size_t, std::size_t>{1, 5}));
  EXPECT_EQ(find_typing_run(steps, "Milk"), (std::pair<std::size_t, std::size_t>{1, 2}));
  steps[4].key_name = "Enter";
  EXPECT_EQ(find_typing_run(steps, "Milk\t2\n"), std::nullopt);
  EXPECT_EQ(find_typing_run(steps, ""), std::nullopt);
}

// A document typed out from the old source may not be retyped through a step the user edited; a group
// from another source, or one the workflow never typed verbatim, has nothing to refuse.
TEST(SourceSwapMatching, ATypedDocumentWithAnEditedStepRefusesTheSwap) {
  ReplayWorkflow w;
  w.steps = {make_step("click"), test::typing("Milk"), key_step("tab"), test::typing("2"), key_step("enter")};
  w.steps[3].instruction_edited = true;
  w.groups = {DocGroup{.id = "g0", .source = "receipt1.pdf", .separator = "", .row_literals = {"", "\t", "\n"},
                       .rows = {{"Milk", "2"}}}};
  const Status refused = check_source_swap_edits(w, "Receipt1");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().what().starts_with("Cannot replace document rows: ")) << refused.error().what();
  EXPECT_TRUE(check_source_swap_edits(w, "invoice.pdf"));
  w.groups[0].rows = {{"Eggs", "2"}};
  EXPECT_TRUE(check_source_swap_edits(w, "receipt1.pdf"));
}

TEST(LoopRequests, TheWordTestLooksAtSubstrings) {
  const std::vector<std::pair<const char*, bool>> cases{
      {"Process EACH invoice in the folder", true}, {"Change the date to today", false}, {"Reach the total", true},
      {"do it for these", false},                  {"do it for these files", true},     {"loop over them", false},
      {"type 42 instead and add 5, not 3", false}};
  for (const auto& [text, expected] : cases) EXPECT_EQ(mentions_many_items(text), expected) << text;
}

TEST(LoopRequests, TheStepListingNamesEachActionAndItsSource) {
  ReplayWorkflow w;
  ReplayStep attach = make_step("attach");
  attach.typed_text = R"(C:\docs\receipt1.pdf)";
  ReplayStep folder_only = attach;
  folder_only.typed_text = R"(C:\docs\)";
  ReplayStep edited = make_step("click");
  edited.instruction_edited = true;
  edited.hint = "Do it my way";
  w.steps = {attach, folder_only, make_step("navigate"), make_step("key_press"), test::typing("x"),
             test::with_slot(test::typing("9"), "total", "computed"), edited};
  EXPECT_EQ(render_numbered_steps(w),
            "1. [deterministic] attach the file receipt1.pdf\n2. [deterministic] attach a file\n3. [deterministic] "
            "navigate\n4. [deterministic] press key\n5. [deterministic] type \"x\" into \n6. [deterministic] type \"9\" "
            "into  (computed from other fields)\n7. [agent, user-edited — keep as written; do not adjust or remove] Do it "
            "my way");
}

TEST(LoopRequests, TheAnswerIsReadLeniently) {
  EXPECT_EQ(parse_loop_binding(json{{"role", "assistant"}, {"content", "no"}}), std::nullopt);
  const auto read = [](json arguments) { return parse_loop_binding(tool_call("loop_binding", arguments)).value(); };
  const LoopBinding odd = read({{"batch", "yes"}, {"start", 3.0}, {"end", -2}, {"hint", ""},
                                {"iterable", {{"kind", "Folder"}, {"path", "/x"}}}});
  EXPECT_EQ(odd, LoopBinding{});
  const LoopBinding items = read({{"batch", true}, {"start", 2}, {"end", 4}, {"itemStep", 2}, {"sourceLabel", "r1.pdf"},
                                  {"iterable", {{"kind", "items"}, {"items", json::array({"a.pdf", 7, "b.pdf"})}}}});
  EXPECT_TRUE(items.batch);
  EXPECT_EQ(items.start, 2u);
  EXPECT_EQ(items.item_step, 2u);
  EXPECT_EQ(items.iterable, LoopIterable(LoopItems{{"a.pdf", "b.pdf"}}));
  const LoopBinding folder = read({{"batch", true}, {"iterable", {{"kind", "folder"}, {"glob", ""}}}});
  EXPECT_EQ(folder.iterable, LoopIterable(LoopFolder{}));
}

TEST(LoopRequests, ABodyMayNotStartOrEndInsideADocumentUpdate) {
  std::vector<ReplayStep> steps;
  for (int i = 0; i < 12; ++i) steps.push_back(make_step("click"));
  steps[4] = test::on_page(make_step("clear_document"), "#doc");
  for (int i = 5; i < 8; ++i) steps[i] = test::on_page(test::typing("t"), "#doc");
  const std::string refusal =
      "The batch splits the document update at steps 5–8. Repeat the complete update, including clearing and restoring "
      "its text.";
  for (auto [first, last] : std::vector<std::pair<std::size_t, std::size_t>>{{5, 8}, {1, 4}, {9, 12}}) {
    EXPECT_EQ(refuse_split_document_update(steps, first - 1, last), std::nullopt) << first << "-" << last;
  }
  for (auto [first, last] : std::vector<std::pair<std::size_t, std::size_t>>{{6, 10}, {8, 9}, {2, 6}}) {
    EXPECT_EQ(refuse_split_document_update(steps, first - 1, last), refusal) << first << "-" << last;
  }
}

class BatchItems : public ::testing::Test {
 protected:
  BatchItems() : temp_("tavrin-batch-items"), data_("XDG_DATA_HOME", (temp_.path() / "data").string()) {
    (void)platform::set_account_context("batch-items-user");
  }
  fs::path put(const std::string& name, const std::string& text = "x") {
    const fs::path path = temp_.path() / "in" / name;
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
    return path;
  }
  ::tavrin::test::TempDir temp_;
  ::tavrin::test::ScopedEnv data_;
};

TEST_F(BatchItems, AFolderGivesItsPlainVisibleFilesPassingTheGlobInByteOrder) {
  put("b.PDF");
  put("a.pdf");
  put(".hidden.pdf");
  put("notes.txt");
  fs::create_directories(temp_.path() / "in" / "x.pdf");
  fs::create_symlink(temp_.path() / "in" / "a.pdf", temp_.path() / "in" / "link.pdf");
  const std::string in = (temp_.path() / "in").string();
  const std::vector<std::string> pdfs{in + "/a.pdf", in + "/b.PDF"};
  for (const char* glob : {"*.pdf", ".Pdf", "pdf", " *.PDF , png "}) {
    EXPECT_EQ(list_loop_items(LoopFolder{in, std::string(glob)}), pdfs) << glob;
  }
  // A name that is not UTF-8 has no path as text that opens it: it is left out, never listed as the
  // file named with the replacement character, which would then be taken twice.
  put("c\xff.pdf");
  put("c\xef\xbf\xbd.pdf");
  EXPECT_EQ(list_loop_items(LoopFolder{in, std::nullopt}),
            (std::vector<std::string>{in + "/a.pdf", in + "/b.PDF", in + "/c\xef\xbf\xbd.pdf", in + "/notes.txt"}));
  EXPECT_TRUE(list_loop_items(LoopFolder{in, "*.*"}).empty());
  EXPECT_TRUE(list_loop_items(LoopFolder{in + "/missing", std::nullopt}).empty());
  EXPECT_EQ(list_loop_items(LoopItems{{"b.pdf", "a.pdf", "b.pdf"}}), (std::vector<std::string>{"b.pdf", "a.pdf", "b.pdf"}));
}

TEST(BatchItemLabel, TheBodysSourceIsTheOneItsSlotsAgreeOnOnceTrimmed) {
  const auto slotted = [](std::optional<std::string> source) {
    ReplayStep s = make_step("type");
    s.slot = SlotMeta{.kind = "source", .source = std::move(source)};
    return s;
  };
  ReplayWorkflow w;
  w.steps = {make_step("click"), slotted(std::nullopt), slotted("  "), slotted(" receipt1.pdf"), slotted("receipt1.pdf ")};
  EXPECT_EQ(single_slot_source(w), "receipt1.pdf");
  w.steps.push_back(slotted("receipt2.pdf"));
  EXPECT_EQ(single_slot_source(w), std::nullopt);
  w.steps = {make_step("click"), slotted(" ")};
  EXPECT_EQ(single_slot_source(w), std::nullopt);

  const WorkflowReplayOutcome stopped = stopped_batch_outcome(
      {.summary = "done", .status = "success", .run_mode = "adjusted", .step_count = 9, .completed_step_count = 4,
       .skipped_step_count = 1},
      true);
  EXPECT_EQ(stopped, (WorkflowReplayOutcome{.summary = "Replay stopped.", .status = "cancelled", .run_mode = "batch",
                                            .completed_step_count = 4, .skipped_step_count = 1}));
  WorkflowReplayOutcome counted;
  counted.step_count = 9;
  EXPECT_EQ(stopped_batch_outcome(counted, false).step_count, 9u);
}

TEST_F(BatchItems, AnUnchangedItemIsReusedFromTheCacheWithoutAModelCall) {
  const fs::path item = put("r2.txt", "Dinner 30.00");
  ReplayWorkflow w;
  w.name = "expense";
  ReplayStep read = make_step("read_file");
  read.typed_text = "/recorded/r1.txt";
  w.steps = {make_step("app_switch"), read, test::with_slot(test::typing("12.50"), "amount", "source", "r1.txt"),
             make_step("click")};
  const WorkflowLoop loop{.id = "loop0", .start = 1, .end = 3, .item_var = "item", .item_step = 0};

  test::AdaptationRun run;
  run.model.script.push_back(tool_call("fill_slots", {{"fills", json::array({json{{"index", 1}, {"value", "30.00"}}})}}));
  auto first = run_current_thread(prepare_batch_item(run.context(), w, loop, item.string()));
  ASSERT_TRUE(first) << first.error().what();
  ASSERT_EQ(first->steps.size(), 2u);
  EXPECT_EQ(first->steps[0].typed_text, item.string());
  EXPECT_EQ(first->steps[1].typed_text, "30.00");
  EXPECT_EQ(run.model.sent.size(), 1u);

  auto again = run_current_thread(prepare_batch_item(run.context(), w, loop, item.string()));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *first);
  EXPECT_EQ(run.model.sent.size(), 1u);
  EXPECT_EQ(run.lines.back(), "r2.txt is unchanged since its last resolution — reusing it (no model calls).");

  const std::optional<std::string> key = batch_cache_key(w, loop, item.string());
  std::ofstream(item) << "Dinner 31.00";
  EXPECT_NE(batch_cache_key(w, loop, item.string()), key);
  EXPECT_EQ(batch_cache_key(w, loop, (temp_.path() / "none.txt").string()), std::nullopt);

  w.steps[2].instruction_edited = true;
  auto refused = run_current_thread(prepare_batch_item(run.context(), w, loop, item.string()));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().what().starts_with("Cannot repeat an edited step in a batch: ")) << refused.error().what();
}

// A listed item is the file's own name, blanks and all: its values come from that file, never from the
// one its name would be once trimmed.
TEST_F(BatchItems, AnItemNamedWithATrailingBlankIsReadAsItself) {
  const fs::path item = put("r2.txt ", "Dinner 30.00");
  put("r2.txt", "Lunch 99.00");
  ReplayWorkflow w;
  w.name = "expense";
  ReplayStep read = make_step("read_file");
  read.typed_text = "/recorded/r1.txt";
  w.steps = {make_step("app_switch"), read, test::with_slot(test::typing("12.50"), "amount", "source", "r1.txt")};
  const WorkflowLoop loop{.id = "loop0", .start = 1, .end = 3, .item_var = "item", .item_step = 0};

  test::AdaptationRun run;
  run.model.script.push_back(tool_call("fill_slots", {{"fills", json::array({json{{"index", 1}, {"value", "30.00"}}})}}));
  auto prepared = run_current_thread(prepare_batch_item(run.context(), w, loop, item.string()));
  ASSERT_TRUE(prepared) << prepared.error().what();
  ASSERT_EQ(run.model.sent.size(), 1u);
  const std::string prompt = run.model.sent[0].last_message()["content"];
  EXPECT_NE(prompt.find("Dinner 30.00"), std::string::npos) << prompt;
  EXPECT_EQ(prompt.find("Lunch 99.00"), std::string::npos) << prompt;
  EXPECT_EQ(prepared->steps[0].typed_text, item.string());
  EXPECT_TRUE(prepared->source_hashes.contains(item.string()));
}

// A step text that is not UTF-8 cannot be written as JSON: no key and no cache file, and no exception
// out of the batch.
TEST_F(BatchItems, AnItemThatCannotBeWrittenAsJsonIsNeitherKeyedNorCached) {
  const fs::path item = put("r2.txt", "Dinner 30.00");
  ReplayWorkflow w;
  w.steps = {test::typing("caf\xe9"), make_step("click")};
  const WorkflowLoop loop{.id = "loop0", .start = 0, .end = 2, .item_var = "item"};
  EXPECT_EQ(batch_cache_key(w, loop, item.string()), std::nullopt);

  store_cached_item(std::string(64, 'a'), w);
  const fs::path cache = *batch_cache_dir();
  EXPECT_FALSE(fs::exists(cache / (std::string(64, 'a') + ".json")));

  test::AdaptationRun run;
  auto prepared = run_current_thread(prepare_batch_item(run.context(), w, loop, item.string()));
  ASSERT_TRUE(prepared) << prepared.error().what();
  EXPECT_EQ(prepared->steps.size(), 2u);
  EXPECT_TRUE(run.model.sent.empty());
}

// The boundary is kept in the saved workflow for the next request; the items belonged to this one.
class LoopBoundary : public BatchItems {};

TEST_F(LoopBoundary, TheSavedWorkflowKeepsOnlyTheNewBoundaryWithoutItsItems) {
  ReplayWorkflow w;
  w.name = "expense";
  w.steps = {make_step("app_switch"), make_step("read_file"), make_step("click")};
  w.rerod = {WorkflowLoop{.id = "old0", .start = 0, .end = 1, .item_var = "item"},
             WorkflowLoop{.id = "old1", .start = 1, .end = 2, .item_var = "item"}};
  ASSERT_TRUE(store_workflow_files("expense", to_json(w), "steps"));
  const WorkflowLoop loop{.id = "loop0", .start = 1, .end = 3, .item_var = "item", .item_step = 0,
                          .source_label = "r1.pdf", .hint = "for each receipt",
                          .iterable = LoopItems{{"a.pdf", "b.pdf"}}};
  remember_loop_boundary("expense", loop);
  auto loaded = library::load_library_workflow("expense");
  ASSERT_TRUE(loaded && *loaded);
  WorkflowLoop expected = loop;
  expected.iterable = LoopSingle{};
  EXPECT_EQ((*loaded)->workflow.rerod, std::vector<WorkflowLoop>{expected});
  EXPECT_EQ((*loaded)->workflow.steps, w.steps);

  remember_loop_boundary("never-saved", loop);
  EXPECT_FALSE(workflow_exists("never-saved"));
}

// Whether a thread or process waits for a flock on the file with inode `ino`.
bool flock_waiter_on(ino_t ino) {
  std::ifstream locks("/proc/locks");
  const std::string inode = ":" + std::to_string(ino) + " ";
  for (std::string line; std::getline(locks, line);) {
    if (line.find("-> FLOCK") != std::string::npos && line.find(inode) != std::string::npos) return true;
  }
  return false;
}

// Another writer is half-way through rewriting the workflow (its title changed) when the replay keeps its
// boundary: the boundary is added to what that writer saved, which stays.
TEST_F(LoopBoundary, ARewriteInProgressIsWaitedForAndKept) {
  ReplayWorkflow w;
  w.name = "expense";
  w.steps = {make_step("app_switch"), make_step("read_file"), make_step("click")};
  ASSERT_TRUE(store_workflow_files("expense", to_json(w), "steps"));
  auto dir = library::library_workflow_dir("expense");
  ASSERT_TRUE(dir);
  const fs::path data = *dir / ".tavrin";
  platform::UniqueFd folder(::open(data.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(folder);
  ASSERT_EQ(::flock(folder.get(), LOCK_EX), 0);

  const WorkflowLoop loop{.id = "loop0", .start = 1, .end = 3, .item_var = "item", .hint = "for each receipt"};
  std::atomic<bool> done = false;
  std::thread replay([&] {
    remember_loop_boundary("expense", loop);
    done = true;
  });
  struct stat st {};
  ASSERT_EQ(::fstat(folder.get(), &st), 0);
  EXPECT_TRUE(::tavrin::test::eventually([&] { return done.load() || flock_waiter_on(st.st_ino); }));
  ReplayWorkflow retitled = w;
  retitled.display_title = "Expenses";
  std::ofstream(data / "workflow.json", std::ios::trunc) << to_json(retitled).dump(2);
  folder.reset();
  replay.join();

  auto loaded = library::load_library_workflow("expense");
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ((*loaded)->workflow.display_title, std::optional<std::string>("Expenses"));
  EXPECT_EQ((*loaded)->workflow.rerod, std::vector<WorkflowLoop>{loop});
}

}  // namespace
}  // namespace tavrin::cua
