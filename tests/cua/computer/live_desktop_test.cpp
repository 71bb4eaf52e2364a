// The computer tools on a real X desktop: Xvfb with openbox and the accessibility bus, mousepad and
// gnome-calculator driven through the tools and checked by their own means (AT-SPI read by pyatspi,
// the clipboard read and written by xclip).
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "../cua_fixture.hpp"
#include "../desktop_rig.hpp"
#include "cua/ax/ax.hpp"
#include "cua/broker.hpp"
#include "cua/computer/window_text_source.hpp"
#include "cua/pipeline/desktop_pipeline.hpp"
#include "cua/presentation/fakes.hpp"
#include "cua/target_policy.hpp"
#include "cua/desktop_lock.hpp"
#include "platform/desktop_session.hpp"
#include "platform/known_folders.hpp"
#include "fakes/fake_atspi_app.hpp"
#include "platform/atspi/atspi_client.hpp"
#include "live_desktop.hpp"
#include "support/eventually.hpp"
#include "support/mcp_sdk.hpp"
#include "support/peer.hpp"
#include "support/run_program.hpp"

// Last: Xlib's macros must not reach the headers above.
#include <X11/Xlib.h>
#undef Status

namespace tavrin::cua::computer {
namespace {

using cua::testing::agent_reads;
using cua::testing::AgentAnswer;
using nlohmann::json;
using testing::LiveDesktop;

class LiveDesktopTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (LiveDesktop::missing()) return;
    profile_ = new cua::testing::SignedInProfile();
    desktop_ = new LiveDesktop();
  }
  static void TearDownTestSuite() {
    delete desktop_;
    desktop_ = nullptr;
    // As the desktop's own: GLib's threads, which outlive it, may read the data folder's variable.
    if (profile_ != nullptr && !test::other_thread_names().empty()) profile_->keep_environment();
    delete profile_;
    profile_ = nullptr;
  }
  void SetUp() override {
    if (auto why = LiveDesktop::missing()) TAVRIN_PEER_MISSING(*why);
    ASSERT_TRUE(desktop_->ready()) << desktop_->failure();
  }
  void TearDown() override {
    if (desktop_ != nullptr) desktop_->context.session.observations->forget(session);
  }

  AgentAnswer call(const std::string& tool, json arguments = json::object()) {
    return agent_reads(
        run_current_thread(computer_tool_dispatch(desktop_->context, session, tool, std::move(arguments))));
  }
  json ok(const std::string& tool, json arguments = json::object()) {
    AgentAnswer answer = call(tool, arguments);
    EXPECT_TRUE(answer) << tool << " " << arguments.dump() << ": " << answer.error();
    return answer ? *answer : json::object();
  }
  // The index of the first tree line of that role whose label begins with `label`.
  static std::optional<std::size_t> index_of(const std::string& tree, const std::string& role, const std::string& label) {
    std::size_t start = 0;
    while (start < tree.size()) {
      std::size_t end = tree.find('\n', start);
      if (end == std::string::npos) end = tree.size();
      const std::string line = tree.substr(start, end - start);
      if (line.find("] " + role + " \"" + label) != std::string::npos) return std::stoul(line.substr(1));
      start = end + 1;
    }
    return std::nullopt;
  }
  std::string pyatspi_text(const std::string& app, std::optional<pid_t> pid = std::nullopt) {
    return desktop_->pyatspi_text(app, pid);
  }

  static inline cua::testing::SignedInProfile* profile_ = nullptr;
  static inline LiveDesktop* desktop_ = nullptr;
  std::string session = "live-turn";
};

TEST_F(LiveDesktopTest, TextTypedIntoMousepadIsWhatAccessibilityAndTheClipboardSee) {
  ASSERT_TRUE(desktop_->start_app("mousepad"));
  const std::optional<ComputerWindow> window = desktop_->wait_for_window("mousepad");
  ASSERT_TRUE(window);
  EXPECT_EQ(window->app, "Mousepad");
  // The accessibility tree of a freshly shown window can lag behind its map.
  json observed;
  ASSERT_TRUE(test::eventually([&] {
    observed = ok("computer.observe", {{"app", "mousepad"}});
    return observed.contains("accessibility") && observed["accessibility"]["tree"].get<std::string>().find("Button \"New\"") != std::string::npos;
  }, std::chrono::seconds(60))) << observed.dump();
  const std::uint32_t id = observed["window"]["id"];

  ok("computer.type", {{"window_id", id}, {"text", "héllo\nwörld"}});
  std::string read_back;
  EXPECT_TRUE(test::eventually([&] { return (read_back = pyatspi_text("mousepad")) == "héllo\nwörld"; },
                               std::chrono::seconds(30))) << read_back;

  const json shot = ok("computer.observe", {{"window_id", id}})["screenshot"];
  const json read = ok("computer.read_text", {{"window_id", id}, {"screenshot_id", shot["id"]}});
  EXPECT_EQ(read["source"], "accessibility");
  EXPECT_EQ(read["text"], "héllo\nwörld");

  // Select all and copy: the clipboard gets a new owner, whose text the tool then reads.
  ok("computer.key", {{"window_id", id}, {"key", "ctrl+a"}});
  ok("computer.key", {{"window_id", id}, {"key", "ctrl+c"}});
  EXPECT_EQ(ok("computer.clipboard", {{"action", "read"}})["text"], "héllo\nwörld");

  // Ours, read by another client; then another client's, read by us.
  EXPECT_EQ(ok("computer.clipboard", {{"action", "write"}, {"text", "from tavrin ✓"}})["characters"], 13);
  EXPECT_EQ(desktop_->run("/usr/bin/env", {"xclip", "-o", "-selection", "clipboard"}).out, "from tavrin ✓");
  const std::filesystem::path file = desktop_->root() / "clip.txt";
  std::ofstream(file) << "from xclip ✓";
  ASSERT_TRUE(desktop_->start_app("xclip", {"-selection", "clipboard", "-i", "-quiet", "-l", "1", file.string()}));
  std::string seen;
  EXPECT_TRUE(test::eventually([&] {
    auto answer = call("computer.clipboard", {{"action", "read"}});
    seen = answer ? (*answer)["text"].get<std::string>() : answer.error();
    return seen == "from xclip ✓";
  }, std::chrono::seconds(30))) << seen;

  // The screenshot of an unchanged window is the same file; the next coordinate action needs it fresh.
  const json again = ok("computer.observe", {{"window_id", id}})["screenshot"];
  ok("computer.click", {{"window_id", id}, {"screenshot_id", again["id"]}, {"x", 200}, {"y", 200}});
  const AgentAnswer stale =
      call("computer.click", {{"window_id", id}, {"screenshot_id", again["id"]}, {"x", 200}, {"y", 200}});
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error(), "AX error: the latest observation did not include a screenshot; observe again");
}

TEST_F(LiveDesktopTest, TheAccessibilityReaderAnswersFromTheDesktopAsItIsNowAndGoesWithItsOwner) {
  const std::optional<pid_t> pid = desktop_->start_app("mousepad", {"--disable-server"});
  ASSERT_TRUE(pid);
  const std::optional<ComputerWindow> window = desktop_->wait_for_window_of(*pid);
  ASSERT_TRUE(window);
  std::optional<testing::PyatspiReader> reader(std::in_place, desktop_->environment());
  const auto text = [&]() -> std::optional<std::string> {
    auto reply = reader->ask({{"text", "mousepad"}, {"pid", *pid}});
    if (!reply || !reply->value("found", false)) return std::nullopt;
    return reply->value("text", "");
  };
  ASSERT_TRUE(test::eventually([&] { return text() == ""; }, std::chrono::seconds(60))) << reader->last_failure();
  const std::optional<pid_t> first = reader->pid();
  ASSERT_TRUE(first);

  // The same reader sees the text typed after its last answer.
  json observed;
  ASSERT_TRUE(test::eventually([&] {
    observed = ok("computer.observe", {{"window_id", window->id}});
    return observed.contains("accessibility") && observed["accessibility"]["tree"].get<std::string>().find("Button \"New\"") != std::string::npos;
  }, std::chrono::seconds(60))) << observed.dump();
  ok("computer.type", {{"window_id", window->id}, {"text", "now"}});
  std::optional<std::string> seen;
  EXPECT_TRUE(test::eventually([&] { return (seen = text()) == "now"; }, std::chrono::seconds(30))) << seen.value_or("none");
  EXPECT_EQ(reader->pid(), first);

  // A question it cannot answer is refused and the reader goes on; one that died is replaced.
  EXPECT_FALSE(reader->ask({{"no such", 1}}));
  EXPECT_NE(reader->last_failure().find("no such question"), std::string::npos) << reader->last_failure();
  EXPECT_EQ(text(), "now");
  ASSERT_EQ(::kill(*first, SIGKILL), 0);
  EXPECT_TRUE(test::eventually([&] { return text() == "now"; })) << reader->last_failure();
  const std::optional<pid_t> second = reader->pid();
  ASSERT_TRUE(second);
  EXPECT_NE(*second, *first);
  reader.reset();
  EXPECT_EQ(::kill(*second, 0), -1) << "the reader is gone, reaped, with its owner";

  ::kill(*pid, SIGKILL);
  test::eventually([&] { return !desktop_->context.desktop->window_pid(window->id); }, std::chrono::seconds(30));
}

TEST_F(LiveDesktopTest, TheCalculatorAddsSevenAndThree) {
  const json launched = ok("computer.launch", {{"app", "gnome-calculator"}});
  ASSERT_TRUE(launched.contains("window")) << launched.dump();
  EXPECT_EQ(launched["detail"], "Launched Calculator");
  const std::uint32_t id = launched["window"]["id"];
  // A second launch finds the window instead of starting another calculator.
  EXPECT_EQ(ok("computer.launch", {{"app", "gnome-calculator"}})["detail"],
            "Activated existing Calculator window; observe it before any keyboard action");

  std::string tree;
  // The calculator may still lay itself out after it is listed; as the refusal tells an agent, a click on a
  // window that moved or resized since its observation is tried again on a fresh one.
  const auto press = [&](const std::string& label) {
    std::string refusal;
    const bool pressed = test::eventually([&] {
      const json observed = ok("computer.observe", {{"window_id", id}, {"include_screenshot", false}});
      tree = observed.contains("accessibility") ? observed["accessibility"]["tree"].get<std::string>() : observed.dump();
      const std::optional<std::size_t> index = index_of(tree, "Button", label);
      if (!index) return false;
      const AgentAnswer clicked = call("computer.click", {{"window_id", id}, {"element_index", *index}});
      if (clicked) return true;
      refusal = clicked.error();
      EXPECT_NE(refusal.find("moved or resized"), std::string::npos) << refusal;
      return false;
    }, std::chrono::seconds(60));
    ASSERT_TRUE(pressed) << label << ": " << refusal << " in\n" << tree;
  };
  press("7");
  press("+");
  press("3");
  press("=");
  std::string result;
  EXPECT_TRUE(test::eventually([&] {
    const json observed = ok("computer.observe", {{"window_id", id}});
    const json read = ok("computer.read_text", {{"window_id", id}, {"screenshot_id", observed["screenshot"]["id"]}});
    result = read.value("text", "");
    return result == "10";
  }, std::chrono::seconds(30))) << result;

  // The element indices of an observation are used up by an action on the window.
  tree = ok("computer.observe", {{"window_id", id}})["accessibility"]["tree"];
  const std::optional<std::size_t> seven = index_of(tree, "Button", "7");
  ASSERT_TRUE(seven);
  ok("computer.click", {{"window_id", id}, {"element_index", *seven}});
  const AgentAnswer stale = call("computer.click", {{"window_id", id}, {"element_index", *seven}});
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error(), "AX error: element index " + std::to_string(*seven) +
                               " is absent from the latest accessibility tree; observe again");
}

TEST_F(LiveDesktopTest, AWindowsTextIsReadByOcrAndTheIdleTimeComesFromTheScreenSaver) {
  ASSERT_TRUE(desktop_->start_app("mousepad"));
  ASSERT_TRUE(desktop_->wait_for_window("mousepad"));
  DesktopWindowSource windows(desktop_->context);
  std::string text;
  // The menu bar's words are there whatever the document holds.
  EXPECT_TRUE(test::eventually([&] {
    auto read = ocr::read_app_window_text("Mousepad", windows);
    text = read ? *read : read.error().what();
    return text.find("File") != std::string::npos && text.find("Edit") != std::string::npos;
  }, std::chrono::seconds(60))) << text;
  EXPECT_FALSE(ocr::read_app_window_text("no-such-app", windows));

  ASSERT_EQ(desktop_->run("/usr/bin/env", {"xdotool", "mousemove", "10", "10"}).status, 0u);
  const platform::InputDesktop input = platform::read_input_desktop();
  EXPECT_TRUE(input.unlocked);
  EXPECT_LT(input.idle_seconds, 30u);
}

TEST_F(LiveDesktopTest, LaunchRefusesWhatIsNotThere) {
  const AgentAnswer missing = call("computer.launch", {{"app", "no-such-program-here"}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "agent error: could not launch 'no-such-program-here' (not a runnable command or path)");
  const AgentAnswer gone = call("computer.observe", {{"window_id", 1}});
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), "AX error: window 1 is no longer available; list windows again");
}

TEST_F(LiveDesktopTest, APasswordFieldsTextIsNeverAskedFor) {
  test::FakeAtspiApp app(desktop_->bus_address(), {{"/field", {40, "Password", "hunter2"}}, {"/entry", {79, "User", "ada"}}});
  ASSERT_FALSE(app.bus_name().empty());
  platform::atspi::AtspiClient client(platform::atspi::AtspiBuses{.session = desktop_->bus_address()});
  const auto password = client.describe({app.bus_name(), "/field", 0, 0, 0}, 1000);
  ASSERT_TRUE(password);
  EXPECT_EQ(ax::element_role_word(*password), "SecureTextField");
  EXPECT_EQ(password->name, "Password");
  EXPECT_FALSE(password->value);
  EXPECT_EQ(app.text_reads(), 0);
  const auto entry = client.describe({app.bus_name(), "/entry", 0, 0, 0}, 1000);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->value, "ada");
  EXPECT_EQ(app.text_reads(), 1);
}

// Where the lenient reads answer none, the checked ones carry the bus's reason.
TEST_F(LiveDesktopTest, CheckedReadsOverTheBusSayWhatFailed) {
  test::FakeAtspiApp app(desktop_->bus_address(), {{"/entry", {79, "User", "ada"}}});
  ASSERT_FALSE(app.bus_name().empty());
  platform::atspi::AtspiClient client(platform::atspi::AtspiBuses{.session = desktop_->bus_address()});
  const platform::AccessibleRef entry{app.bus_name(), "/entry", 0, 0, 0};
  const platform::AccessibleRef gone{app.bus_name(), "/gone", 0, 0, 0};
  Result<platform::AccessibleInfo> read = client.describe_checked(entry, 1000);
  ASSERT_TRUE(read) << read.error().what();
  EXPECT_EQ(read->name, "User");
  EXPECT_EQ(read->value, "ada");
  Result<std::vector<platform::AccessibleRef>> leaves = client.children_checked(entry);
  ASSERT_TRUE(leaves) << leaves.error().what();
  EXPECT_TRUE(leaves->empty());

  EXPECT_FALSE(client.describe(gone, 1000));
  Result<platform::AccessibleInfo> missing = client.describe_checked(gone, 1000);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().what().find("/gone"), std::string::npos) << missing.error().what();
  Result<std::vector<platform::AccessibleRef>> orphan = client.children_checked(gone);
  ASSERT_FALSE(orphan);
  EXPECT_FALSE(orphan.error().what().empty());
}

// The action pipeline's tools on this test's desktop.
class LiveTools final : public pipeline::DesktopTools {
 public:
  explicit LiveTools(DesktopContext& context) : context_(context) {}
  Task<ToolAnswer> computer_tool_dispatch(const ComputerToolCall& call, nlohmann::json arguments) override {
    auto running = computer::computer_tool_dispatch(context_, call, std::move(arguments));
    co_return co_await std::move(running);
  }
  Task<Result<ComputerWindow>> find_target_window(std::optional<std::uint32_t> id,
                                                  std::optional<std::string> app) override {
    std::optional<std::string_view> name;
    if (app) name = *app;
    co_return computer::find_target_window(context_, id, name);
  }
  Result<std::vector<ComputerWindow>> matching_open_windows(const std::string& app) override {
    return computer::matching_open_windows(context_, app);
  }

 private:
  DesktopContext& context_;
};

// The broker's desktop side as the program joins it, over in-memory overlays and this test's desktop.
struct LivePipeline {
  Runtime runtime;
  std::shared_ptr<presentation::testing::FakeWindows> windows = std::make_shared<presentation::testing::FakeWindows>();
  std::shared_ptr<presentation::testing::FakeShortcut> shortcut = std::make_shared<presentation::testing::FakeShortcut>();
  presentation::testing::FakeMainThread main;
  presentation::OverlayStateRef overlays;

  LivePipeline(const std::shared_ptr<ComputerUseBrokerState>& broker, DesktopContext& context) {
    runtime.start(2);
    overlays = std::make_shared<presentation::ComputerUseOverlayState>(
        cua::testing::fake_presentation_host(broker, windows, shortcut, main, runtime.executor()));
    pipeline::connect_desktop_pipeline(broker, overlays, std::make_shared<LiveTools>(context), runtime.executor());
  }
  ~LivePipeline() {
    presentation::testing::close_overlays(overlays);
    runtime.stop();
  }
};

TEST_F(LiveDesktopTest, TheMcpSdkDrivesTheDesktopThroughTavrinMcpAndTheBroker) {
  const auto sdk = test::find_mcp_sdk();
  if (!sdk) TAVRIN_PEER_MISSING(sdk.error());
  const std::string source = sdk->source.string();
  const std::optional<pid_t> pid = desktop_->start_app("mousepad", {"--disable-server"});
  ASSERT_TRUE(pid);
  const std::optional<ComputerWindow> window = desktop_->wait_for_window_of(*pid);
  ASSERT_TRUE(window);
  // Its text field is on the accessibility bus before the agent types.
  ASSERT_TRUE(test::eventually([&] { return desktop_->pyatspi_field("mousepad", *pid).has_value(); }, std::chrono::seconds(60)))
      << "mousepad's text field did not reach the accessibility bus";

  auto threads = std::make_shared<OwnedThreads>();
  auto state = new_computer_use_broker_state(threads);
  // The whole suite beside this test can starve the editor; the drive checks answers, not their speed.
  state->timings.answer_limit = std::chrono::minutes(5);
  LivePipeline pipeline(state, desktop_->context);
  ASSERT_TRUE(start_computer_use_broker_at(state, profile_->computer_use() / "broker.json"));
  const auto run = [&](const std::string& mode) {
    return sdk->drive("tests/cua/computer/live_sdk_client.mjs", {{"WINDOW_ID", std::to_string(window->id)},
                                                                  {"MODE", mode},
                                                                  {"TAVRIN_PROFILE_KEY", cua::testing::kCuaTestAccount}});
  };
  {
    auto held = acquire_desktop_lock();
    ASSERT_TRUE(held) << held.error().what();
    const test::ProgramRun busy = run("busy");
    EXPECT_EQ(busy.status, 0u) << busy.err << busy.out;
  }
  const test::ProgramRun live = run("live");
  EXPECT_EQ(live.status, 0u) << live.err << live.out;
  EXPECT_EQ(live.out, "{\"mode\":\"live\",\"window\":\"Mousepad\"}\n") << live.err;
  std::string typed;
  EXPECT_TRUE(test::eventually([&] { return (typed = pyatspi_text("mousepad", *pid)) == "héllo\nwörld"; },
                               std::chrono::seconds(30))) << typed;
  EXPECT_EQ(desktop_->run("/usr/bin/env", {"xclip", "-o", "-selection", "clipboard"}).out, "from the sdk ✓");
  shutdown_computer_use_broker(*state);
}

TEST_F(LiveDesktopTest, TerminalsAreNeitherLaunchedNorListedAndNoBareProgramOrScriptStarts) {
  TAVRIN_NEED_PROGRAMS({"xterm", "xterm"}, {"uxterm", "xterm"}, {"lxterminal", "lxterminal"},
                       {"x-terminal-emulator", "xterm"});
  namespace fs = std::filesystem;
  // Stand-ins that would leave a mark had they run: a poweroff on PATH, a script without an extension,
  // and a terminal emulator whose entry gives it a harmless name.
  const fs::path bin = desktop_->root() / "bin";
  const fs::path marks = desktop_->root() / "marks";
  fs::create_directories(bin);
  fs::create_directories(marks);
  const auto stand_in = [&](const std::string& name) {
    std::ofstream(bin / name) << "#!/bin/sh\ntouch " << (marks / name).string() << "\n";
    fs::permissions(bin / name, fs::perms(0755));
  };
  for (const char* name : {"poweroff", "cleanup", "quietconsole"}) stand_in(name);
  const auto data_home = platform::xdg_data_home();
  ASSERT_TRUE(data_home);
  const fs::path entry = *data_home / "applications" / "quietconsole.desktop";
  fs::create_directories(entry.parent_path());
  struct Gone {
    fs::path file;
    ~Gone() {
      std::error_code ec;
      fs::remove(file, ec);
    }
  } gone{entry};
  std::ofstream(entry)
      << "[Desktop Entry]\nType=Application\nName=Quiet Console\nExec=" << (bin / "quietconsole").string()
      << "\nCategories=System;TerminalEmulator;\n";
  // The stand-ins' folder first on the program path of a desktop of the test's own, on the same display.
  platform::x11::X11DesktopOptions options;
  options.display = desktop_->display();
  options.launch = platform::x11::launch_environment();
  options.launch->program_dirs.insert(options.launch->program_dirs.begin(), bin);
  auto opened = platform::x11::open_x11_desktop(options);
  ASSERT_TRUE(opened) << opened.error().what();
  DesktopContext context = desktop_->context;
  context.desktop = std::move(*opened);
  const auto call = [&](const std::string& tool, json arguments) {
    return agent_reads(run_current_thread(computer_tool_dispatch(context, session, tool, std::move(arguments))));
  };

  auto threads = std::make_shared<OwnedThreads>();
  auto state = new_computer_use_broker_state(threads);
  {
    std::lock_guard lock(state->mutex);
    state->sessions["turn"] = 1;
  }
  LivePipeline live(state, context);
  auto tools = std::make_shared<LiveTools>(context);
  const auto through_pipeline = [&](const std::string& tool, json arguments) {
    ComputerToolCall c{"turn", tool, std::make_shared<std::atomic<bool>>(false), {}};
    return agent_reads(run_current_thread(
        pipeline::run_desktop_tool_call(state, live.overlays, tools, std::move(c), std::move(arguments))));
  };
  const auto refusal = [](const AgentAnswer& answer) {
    return answer ? "answered: " + answer->dump() : answer.error();
  };
  const auto protected_text = [](const std::string& label) { return control_refusal(label, kProtectedAppText); };
  const std::string not_runnable = "agent error: could not launch 'poweroff' (not a runnable command or path)";
  struct Case {
    std::string app;
    std::string pipeline;  // what the agent is answered
    // The tools' own answer, where every machine gives the same (x-terminal-emulator's depends on its link).
    std::optional<std::string> tools;
  } cases[] = {
      {"xterm", protected_text("xterm"), protected_text("xterm")},
      {"uxterm", protected_text("uxterm"), protected_text("uxterm")},
      {"lxterminal", protected_text("lxterminal"), protected_text("lxterminal")},
      {"x-terminal-emulator", protected_text("x-terminal-emulator"), std::nullopt},
      {"/usr/bin/x-terminal-emulator", protected_text("x-terminal-emulator"), std::nullopt},
      {"Quiet Console", protected_text("Quiet Console"), protected_text("Quiet Console")},
      {"poweroff", not_runnable, not_runnable},
      {(bin / "cleanup").string(), std::string(kLaunchScriptRefusal), std::string(kLaunchScriptRefusal)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(refusal(through_pipeline("computer.launch", {{"app", c.app}})), c.pipeline) << c.app;
    if (c.tools) {
      EXPECT_EQ(refusal(call("computer.launch", {{"app", c.app}})), *c.tools) << c.app;
    }
  }
  EXPECT_TRUE(fs::is_empty(marks)) << "a refused launch ran";

  // Terminals the user opened are there on the desktop, but not for the agent: those on the name list and
  // stand-ins for two that are not, known only by their entries (one names the stand-in's file, the other
  // has its window's class for its id).
  for (const char* name : {"seaterm", "qshell"}) fs::copy_file(test::built_program("fake_x_window"), bin / name);
  const fs::path seaterm_entry = *data_home / "applications" / "org.example.Seaterm.desktop";
  const fs::path qshell_entry = *data_home / "applications" / "qshell.desktop";
  Gone seaterm_gone{seaterm_entry}, qshell_gone{qshell_entry};
  std::ofstream(seaterm_entry) << "[Desktop Entry]\nType=Application\nName=Seaterm\nExec=" << (bin / "seaterm").string()
                               << "\nCategories=GTK;System;TerminalEmulator;\n";
  std::ofstream(qshell_entry) << "[Desktop Entry]\nType=Application\nName=QShell\nExec=qshell\n"
                                 "Categories=Qt;System;TerminalEmulator;\n";
  struct Started {
    std::string program;
    std::vector<std::string> args;
  };
  const std::vector<Started> started = {{"xterm", {}},
                                        {"uxterm", {}},
                                        {"lxterminal", {}},
                                        {"x-terminal-emulator", {}},
                                        {(bin / "seaterm").string(), {"a stand-in terminal"}},
                                        {(bin / "qshell").string(), {"another stand-in terminal"}}};
  std::vector<pid_t> terminals;
  for (const Started& program : started) {
    const std::optional<pid_t> pid = desktop_->start_app(program.program, program.args);
    ASSERT_TRUE(pid) << program.program;
    terminals.push_back(*pid);
  }
  std::set<std::uint32_t> ids;
  ASSERT_TRUE(test::eventually([&] {
    ids.clear();
    auto windows = desktop_->context.desktop->list_windows();
    if (!windows) return false;
    for (const auto& window : *windows) {
      if (window.pid && std::find(terminals.begin(), terminals.end(), pid_t(*window.pid)) != terminals.end()) {
        ids.insert(window.id);
      }
    }
    return ids.size() == terminals.size();
  }, std::chrono::seconds(60))) << ids.size() << " of the terminals' windows came up";
  const AgentAnswer listed = through_pipeline("computer.list_windows", json::object());
  ASSERT_TRUE(listed) << listed.error();
  for (const json& window : (*listed)["windows"]) EXPECT_FALSE(ids.contains(window["id"].get<std::uint32_t>())) << window;
  for (std::uint32_t id : ids) {
    EXPECT_TRUE(refusal(through_pipeline("computer.observe", {{"window_id", id}})).ends_with(kProtectedAppText)) << id;
  }
  for (pid_t pid : terminals) ::kill(pid, SIGKILL);
}

// An override-redirect window of one colour over `frame`, as the overlays are; gone with the object.
class Cover {
 public:
  Cover(const std::string& display, const ComputerWindow& frame) : display_(XOpenDisplay(display.c_str())) {
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    attributes.background_pixel = 0xFF0000;
    window_ = XCreateWindow(display_, DefaultRootWindow(display_), frame.x, frame.y, frame.width, frame.height, 0,
                            CopyFromParent, InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel, &attributes);
    XMapRaised(display_, window_);
    XSync(display_, False);
  }
  ~Cover() {
    XDestroyWindow(display_, window_);
    XCloseDisplay(display_);
  }

 private:
  Display* display_;
  Window window_ = 0;
};

TEST_F(LiveDesktopTest, ACaptureHoldsTheWindowsOwnPixelsWhatLiesOnTopOfIt) {
  ASSERT_TRUE(desktop_->start_app("mousepad", {"--disable-server"}));
  std::optional<ComputerWindow> window;
  ASSERT_TRUE(test::eventually([&] {
    auto windows = list_desktop_windows(desktop_->context);
    if (!windows) return false;
    for (const auto& listed : *windows) {
      if (listed.process == "mousepad") {
        window = listed;
      }
    }
    return window.has_value();
  }, std::chrono::seconds(60)));
  const auto red_share = [&] {
    auto picture = desktop_->context.desktop->capture_window(window->id);
    EXPECT_TRUE(picture) << picture.error().what();
    if (!picture) return 1.0;
    EXPECT_EQ(picture->width, window->width);
    EXPECT_EQ(picture->height, window->height);
    std::size_t red = 0;
    std::size_t light = 0;
    for (std::size_t i = 0; i < picture->rgba.size(); i += 4) {
      red += picture->rgba[i] > 200 && picture->rgba[i + 1] < 60 && picture->rgba[i + 2] < 60;
      light += picture->rgba[i] > 200 && picture->rgba[i + 1] > 200 && picture->rgba[i + 2] > 200;
    }
    // The editor's page is white: a picture that is not mostly light is not the window's.
    EXPECT_GT(double(light) / double(picture->rgba.size() / 4), 0.5);
    return double(red) / double(picture->rgba.size() / 4);
  };
  for (bool composited : {false, true}) {
    if (composited) {
      TAVRIN_NEED_PROGRAMS({"xcompmgr", "xcompmgr"});
      ASSERT_TRUE(desktop_->start_compositor());
    }
    Cover cover(desktop_->display(), *window);
    EXPECT_LT(red_share(), 0.01) << (composited ? "with" : "without") << " a compositing manager";
    if (composited) desktop_->stop_compositor();
  }
}

TEST_F(LiveDesktopTest, AClipboardOwnerThatNeverAnswersTimesOut) {
  Display* owner = XOpenDisplay(desktop_->display().c_str());
  ASSERT_NE(owner, nullptr);
  const Window window = XCreateSimpleWindow(owner, DefaultRootWindow(owner), 0, 0, 1, 1, 0, 0, 0);
  XSetSelectionOwner(owner, XInternAtom(owner, "CLIPBOARD", False), window, CurrentTime);
  XSync(owner, False);
  platform::x11::X11DesktopOptions options;
  options.display = desktop_->display();
  options.timings.clipboard.read_timeout = std::chrono::milliseconds(50);
  auto quick = platform::x11::open_x11_desktop(options);
  ASSERT_TRUE(quick) << quick.error().what();
  DesktopContext context{*quick, {}, {}};
  const AgentAnswer read = agent_reads(
      run_current_thread(computer_tool_dispatch(context, session, "computer.clipboard", {{"action", "read"}})));
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), "agent error: could not read clipboard: timed out");
  XDestroyWindow(owner, window);
  XCloseDisplay(owner);
}

// A window kept above the others covers the middle of the editor the agent observed: a click there would
// reach it, so none is sent; a click beside it reaches the editor.
TEST_F(LiveDesktopTest, AClickWhereAWindowKeptAboveCoversTheTargetIsRefused) {
  const std::optional<pid_t> editor = desktop_->start_app("mousepad", {"--disable-server"});
  ASSERT_TRUE(editor);
  const std::optional<ComputerWindow> target = desktop_->wait_for_window_of(*editor);
  ASSERT_TRUE(target);
  const std::optional<pid_t> other = desktop_->start_app(test::built_program("fake_x_window").string(), {"kept above"});
  ASSERT_TRUE(other);
  const std::optional<ComputerWindow> above = desktop_->wait_for_window_of(*other);
  ASSERT_TRUE(above);
  const int middle_x = target->x + int(target->width / 2);
  const int middle_y = target->y + int(target->height / 2);
  Display* display = XOpenDisplay(desktop_->display().c_str());
  ASSERT_NE(display, nullptr);
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = above->id;
  event.xclient.message_type = XInternAtom(display, "_NET_WM_STATE", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = 1;  // add
  event.xclient.data.l[1] = long(XInternAtom(display, "_NET_WM_STATE_ABOVE", False));
  event.xclient.data.l[3] = 2;  // as a pager asks
  XSendEvent(display, DefaultRootWindow(display), False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
  XMoveWindow(display, above->id, middle_x - 160, middle_y - 100);
  XSync(display, False);
  XCloseDisplay(display);
  const auto covers_middle = [&] {
    auto windows = desktop_->context.desktop->list_windows();
    if (!windows) return false;
    for (const auto& window : *windows) {
      if (window.id == target->id) return false;  // the editor is still in front of it
      if (window.id == above->id) {
        return middle_x >= window.x && middle_y >= window.y && middle_x < window.x + int(window.width) &&
               middle_y < window.y + int(window.height);
      }
    }
    return false;
  };
  ASSERT_TRUE(test::eventually(covers_middle, std::chrono::seconds(30)));

  // The observation brings the editor forward; the window kept above stays in front of it.
  const json shot = ok("computer.observe", {{"window_id", target->id}, {"include_accessibility", false}})["screenshot"];
  ASSERT_TRUE(covers_middle());
  const double width = shot["width"], height = shot["height"];
  const AgentAnswer covered = call("computer.click", {{"window_id", target->id}, {"screenshot_id", shot["id"]},
                                                      {"x", width / 2}, {"y", height / 2}});
  ASSERT_FALSE(covered);
  EXPECT_EQ(covered.error().rfind("AX error: window " + std::to_string(above->id) + " (", 0), 0u) << covered.error();
  EXPECT_NE(covered.error().find("is in front of window " + std::to_string(target->id)), std::string::npos)
      << covered.error();
  const AgentAnswer beside = call("computer.click", {{"window_id", target->id}, {"screenshot_id", shot["id"]},
                                                     {"x", 4}, {"y", height - 4}});
  EXPECT_TRUE(beside) << beside.error();

  // On another workspace it covers nothing.
  display = XOpenDisplay(desktop_->display().c_str());
  ASSERT_NE(display, nullptr);
  event = XEvent{};
  event.xclient.type = ClientMessage;
  event.xclient.window = above->id;
  event.xclient.message_type = XInternAtom(display, "_NET_WM_DESKTOP", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = 1;
  event.xclient.data.l[1] = 2;
  XSendEvent(display, DefaultRootWindow(display), False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
  XSync(display, False);
  XCloseDisplay(display);
  ASSERT_TRUE(test::eventually([&] {
    auto windows = desktop_->context.desktop->list_windows();
    if (!windows) return false;
    for (const auto& window : *windows) {
      if (window.id == above->id) return !window.viewable;
    }
    return false;
  }, std::chrono::seconds(30)));
  const json again = ok("computer.observe", {{"window_id", target->id}, {"include_accessibility", false}})["screenshot"];
  const AgentAnswer uncovered = call("computer.click", {{"window_id", target->id}, {"screenshot_id", again["id"]},
                                                        {"x", width / 2}, {"y", height / 2}});
  EXPECT_TRUE(uncovered) << uncovered.error();
  ::kill(*other, SIGKILL);
  ::kill(*editor, SIGKILL);
}

}  // namespace
}  // namespace tavrin::cua::computer
