// The recorder's taps: how a key reads (shortcuts, named keys, text, the stop shortcut, typing under a
// grab), and the tap thread on a real X desktop driven with xdotool and XTest, with the UI context's hit
// tests on gnome-calculator and mousepad.
#include <gtest/gtest.h>

#include <xkbcommon/xkbcommon-keysyms.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "cua/computer/live_desktop.hpp"
#include "core/runtime.hpp"
#include "core/task_handle.hpp"
#include "cua/record/context.hpp"
#include "cua/record/live_capture.hpp"
#include "cua/record/recorder.hpp"
#include "cua/record/tap.hpp"
#include "platform/x11/display/x_display.hpp"
#include "support/eventually.hpp"
#include "support/peer.hpp"
#include "support/record_context_leak_suppression.hpp"
#include "support/xvfb.hpp"

// Last: Xlib's macros must not reach the headers above.
#include <X11/Xlib.h>
#include <X11/XKBlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#undef Status

namespace tavrin::cua::record {
namespace {

TEST(ReadKey, ShortcutsNamedKeysTextAndTheStopShortcut) {
  struct Case {
    const char* what;
    KeyStroke key;
    std::optional<std::string> word;
    std::optional<std::string> text;
    bool stop = false;
  };
  const Case cases[] = {
      {"ctrl+alt+i stops", {.base_keysym = XKB_KEY_i, .text = "\t", .control = true, .alt = true}, {}, {}, true},
      {"shift does not matter to the stop",
       {.base_keysym = XKB_KEY_i, .text = "\t", .shift = true, .control = true, .alt = true}, {}, {}, true},
      {"ctrl+s", {.base_keysym = XKB_KEY_s, .text = "\x13", .control = true}, "ctrl+s", {}},
      {"ctrl+alt+i stops under a cyrillic layout",
       {.base_keysym = XKB_KEY_Cyrillic_sha, .latin_keysym = XKB_KEY_i, .text = "\t", .control = true, .alt = true},
       {},
       {},
       true},
      {"ctrl+alt+i stops under a greek layout",
       {.base_keysym = XKB_KEY_Greek_iota, .latin_keysym = XKB_KEY_i, .text = "\t", .control = true, .alt = true},
       {},
       {},
       true},
      {"ctrl+s under a cyrillic layout",
       {.base_keysym = XKB_KEY_Cyrillic_yeru, .latin_keysym = XKB_KEY_s, .text = "\x13", .control = true},
       "ctrl+s",
       {}},
      {"the I key's other letter alone is typed",
       {.base_keysym = XKB_KEY_Cyrillic_sha, .latin_keysym = XKB_KEY_i, .text = "ш"},
       {},
       "ш"},
      {"ctrl+shift+s", {.base_keysym = XKB_KEY_s, .text = "\x13", .shift = true, .control = true}, "ctrl+shift+s", {}},
      {"ctrl+shift+c gives nothing", {.base_keysym = XKB_KEY_c, .text = "\x03", .shift = true, .control = true}, {}, {}},
      {"ctrl+f gives nothing", {.base_keysym = XKB_KEY_f, .text = "\x06", .control = true}, {}, {}},
      {"ctrl+backspace", {.base_keysym = XKB_KEY_BackSpace, .text = "\b", .control = true}, "ctrl+backspace", {}},
      {"ctrl+shift+backspace is backspace",
       {.base_keysym = XKB_KEY_BackSpace, .text = "\b", .shift = true, .control = true}, "backspace", {}},
      {"ctrl+enter is return", {.base_keysym = XKB_KEY_Return, .text = "\r", .control = true}, "return", {}},
      {"alt+tab is tab", {.base_keysym = XKB_KEY_Tab, .text = "\t", .alt = true}, "tab", {}},
      {"ctrl+alt+s is no shortcut", {.base_keysym = XKB_KEY_s, .text = "s", .control = true, .alt = true}, {}, "s"},
      {"home alone gives nothing", {.base_keysym = XKB_KEY_Home, .text = ""}, {}, {}},
      {"F5 gives nothing", {.base_keysym = XKB_KEY_F5, .text = ""}, {}, {}},
      {"a dead key gives nothing", {.base_keysym = XKB_KEY_dead_acute, .text = ""}, {}, {}},
      {"shift+a", {.base_keysym = XKB_KEY_a, .text = "A", .shift = true}, {}, "A"},
      {"a remapped character", {.base_keysym = XKB_KEY_eacute, .text = "é"}, {}, "é"},
      // The keypad's arrows and Delete are those keys while Num Lock is off, digits while it is on.
      {"keypad left, num lock off", {.base_keysym = XKB_KEY_KP_Left, .keysym = XKB_KEY_KP_Left, .text = ""}, "left", {}},
      {"keypad delete, num lock off",
       {.base_keysym = XKB_KEY_KP_Delete, .keysym = XKB_KEY_KP_Delete, .text = ""}, "delete", {}},
      {"ctrl+keypad right, num lock off",
       {.base_keysym = XKB_KEY_KP_Right, .keysym = XKB_KEY_KP_Right, .text = "", .control = true}, "ctrl+right", {}},
      {"keypad 4, num lock on", {.base_keysym = XKB_KEY_KP_Left, .keysym = XKB_KEY_KP_4, .text = "4"}, {}, "4"},
      {"ctrl+keypad 6, num lock on, is no shortcut",
       {.base_keysym = XKB_KEY_KP_Right, .keysym = XKB_KEY_KP_6, .text = "6", .control = true}, {}, {}},
      // Ctrl with a key that types is the application's shortcut, not typing; only the space is typed.
      {"ctrl+1 types nothing", {.base_keysym = XKB_KEY_1, .text = "1", .control = true}, {}, {}},
      {"ctrl+= types nothing", {.base_keysym = XKB_KEY_equal, .text = "=", .control = true}, {}, {}},
      {"ctrl+shift+= types nothing", {.base_keysym = XKB_KEY_equal, .text = "+", .shift = true, .control = true}, {}, {}},
      {"ctrl+space types a space", {.base_keysym = XKB_KEY_space, .text = " ", .control = true}, {}, " "},
  };
  for (const Case& c : cases) {
    const KeyReading reading = read_key(c.key);
    EXPECT_EQ(reading.stop, c.stop) << c.what;
    EXPECT_EQ(reading.key_word, c.word) << c.what;
    EXPECT_EQ(reading.text, c.text) << c.what;
    EXPECT_FALSE(reading.secure) << c.what;
  }
}

TEST(ReadKey, TextUnderAnotherClientsGrabIsWithheldButKeysAreNot) {
  const KeyReading typed = read_key({.base_keysym = XKB_KEY_p, .text = "p", .grabbed = true});
  EXPECT_TRUE(typed.secure);
  EXPECT_EQ(typed.text, std::string());
  const KeyReading enter = read_key({.base_keysym = XKB_KEY_Return, .text = "\r", .grabbed = true});
  EXPECT_EQ(enter.key_word, "return");
  EXPECT_TRUE(enter.enter);
}

TEST(TapQueue, EventsPushedBeforeTheCloseStillComeOut) {
  TapQueue queue;
  EXPECT_TRUE(queue.push(TapKey{"return", 42}));
  queue.close();
  EXPECT_FALSE(queue.push(TapKey{"tab", 42}));
  auto first = queue.pop();
  ASSERT_TRUE(first);
  EXPECT_EQ(std::get<TapKey>(*first).key, "return");
  EXPECT_EQ(tap_event_pid(*first), 42u);
  EXPECT_FALSE(queue.pop());
}

using computer::testing::LiveDesktop;

class LiveTap : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (LiveDesktop::missing()) return;
    desktop_ = new LiveDesktop();
    windows_ = new std::map<std::string, std::optional<ComputerWindow>>;
  }
  static void TearDownTestSuite() {
    delete windows_;
    windows_ = nullptr;
    delete desktop_;
    desktop_ = nullptr;
  }

  void SetUp() override {
    if (auto why = LiveDesktop::missing()) TAVRIN_PEER_MISSING(*why);
    ASSERT_TRUE(desktop_->ready()) << desktop_->failure();
    context_ = std::make_unique<UiContext>(UiContextServices{.desktop = desktop_->context.desktop});
    queue_ = std::make_shared<TapQueue>();
    auto tap = RecordingTap::start({.display = desktop_->display(), .context = context_.get()}, queue_, stop_, shutdown_);
    ASSERT_TRUE(tap) << tap.error().what();
    tap_ = std::move(*tap);
  }

  void TearDown() override {
    shutdown_->store(true);
    if (tap_) tap_->wake();
    tap_.reset();
  }

  // Events until `done` holds for what came so far.
  template <class Done>
  std::vector<TapEvent> collect(Done done) {
    std::vector<TapEvent> events;
    test::eventually([&] {
      while (auto event = queue_->try_pop()) events.push_back(std::move(*event));
      return done(events);
    });
    return events;
  }

  static std::string typed(const std::vector<TapEvent>& events) {
    std::string out;
    for (const TapEvent& event : events) {
      if (const auto* text = std::get_if<TapText>(&event)) out += text->secure ? "•" : text->text;
    }
    return out;
  }

  bool xdotool(const std::vector<std::string>& args) {
    return desktop_->run("/usr/bin/env", [&] {
                     std::vector<std::string> all{"xdotool"};
                     all.insert(all.end(), args.begin(), args.end());
                     return all;
                   }()).status == 0;
  }

  // The program's window in front, started once for the suite (mousepad hands a second start to the first).
  std::optional<ComputerWindow> front_app(const std::string& program) {
    auto& known = (*windows_)[program];
    if (!known) {
      auto pid = desktop_->start_app(program);
      if (!pid) return std::nullopt;
      known = desktop_->wait_for_window_of(*pid);
    }
    if (known) desktop_->context.desktop->activate_window(known->id);
    return known;
  }

  static LiveDesktop* desktop_;
  static std::map<std::string, std::optional<ComputerWindow>>* windows_;
  std::unique_ptr<UiContext> context_;
  std::shared_ptr<TapQueue> queue_;
  SharedFlag stop_ = std::make_shared<std::atomic<bool>>(false);
  SharedFlag shutdown_ = std::make_shared<std::atomic<bool>>(false);
  std::unique_ptr<RecordingTap> tap_;
};

LiveDesktop* LiveTap::desktop_ = nullptr;
std::map<std::string, std::optional<ComputerWindow>>* LiveTap::windows_ = nullptr;

TEST_F(LiveTap, TypedTextArrivesAsTheCharactersOfTheForegroundApp) {
  auto window = front_app("mousepad");
  ASSERT_TRUE(window);
  const auto pid = desktop_->context.desktop->window_pid(window->id);
  ASSERT_TRUE(test::eventually([&] { return context_->foreground_pid() == pid; }));
  // In front is not yet readable: the editor publishes its tree on the accessibility bus on its own time,
  // which under load comes after its window. Its text area has the focus there before anything is typed.
  ASSERT_TRUE(test::eventually([&] {
    auto focused = context_->focused_snapshot(*pid);
    return focused && focused->role == "WebArea";
  }));
  // xdotool types é and ö on a spare key it remaps for each and clears again: the keymap changes twice
  // per character, faster than the tap polls.
  ASSERT_TRUE(xdotool({"type", "--delay", "1", "héllo wörld"}));
  ASSERT_TRUE(xdotool({"key", "ctrl+s", "Escape"}));
  const auto events = collect([](const std::vector<TapEvent>& so_far) {
    for (const TapEvent& e : so_far) {
      if (const auto* key = std::get_if<TapKey>(&e); key && key->key == "escape") return true;
    }
    return false;
  });
  EXPECT_EQ(typed(events), "héllo wörld");
  std::vector<std::string> keys;
  for (const TapEvent& event : events) {
    if (std::holds_alternative<TapText>(event) || std::holds_alternative<TapKey>(event)) {
      EXPECT_EQ(tap_event_pid(event), *pid);
    }
    if (const auto* key = std::get_if<TapKey>(&event)) keys.push_back(key->key);
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"ctrl+s", "escape"}));
  EXPECT_EQ(context_->app_name(*pid), "mousepad");

  // The caret stands after what the editor took in (it may miss a remapped key that the stream still has:
  // it reads the keymap only once the key has come); the window's tree and picture are there to read.
  auto focused = context_->focused_snapshot(*pid);
  ASSERT_TRUE(focused);
  EXPECT_EQ(focused->role, "WebArea");
  ASSERT_TRUE(focused->value);
  std::size_t characters = 0;
  for (unsigned char c : *focused->value) characters += (c & 0xC0) != 0x80;
  EXPECT_EQ(context_->caret_offset(focused->element), characters) << *focused->value;
  const auto [tree, count] = context_->tree_text(focused->app_element);
  EXPECT_NE(tree.find("Button \"New\""), std::string::npos) << tree;
  EXPECT_GT(count, 11u);
  auto snapshot = context_->window_ocr_snapshot("mousepad");
  ASSERT_TRUE(snapshot);
  EXPECT_FALSE(snapshot->text.empty());
  EXPECT_NE(snapshot->title.value_or("").find("Mousepad"), std::string::npos);
}

// A capture listens once it is made: what is typed before its threads have even run is recorded (on a
// loaded machine they may run well after the recording's start has answered).
TEST_F(LiveTap, ACaptureListensFromTheMomentItIsMade) {
  auto window = front_app("mousepad");
  ASSERT_TRUE(window);
  const auto pid = desktop_->context.desktop->window_pid(window->id);
  ASSERT_TRUE(test::eventually([&] { return context_->foreground_pid() == pid; }));
  const RecorderShared shared{.actions = std::make_shared<ActionList>(),
                              .stop_requested = std::make_shared<std::atomic<bool>>(false),
                              .shutdown = std::make_shared<std::atomic<bool>>(false),
                              .processing_done = std::make_shared<std::atomic<bool>>(false),
                              .progress = nullptr};
  LiveCaptureOptions options;
  options.display = desktop_->display();
  CaptureRun run = live_capture(options)(shared);
  ASSERT_TRUE(xdotool({"type", "--delay", "1", "early"}));
  ASSERT_TRUE(xdotool({"key", "Tab"}));  // ends the run of typing

  std::thread tap(run.tap);
  Runtime runtime;
  runtime.start(1);
  TaskHandle processing = spawn_with_handle(runtime.executor(), run.processor(), "capture processor");
  const auto typed_early = [&] {
    std::lock_guard lock(shared.actions->mutex);
    for (const RecordedAction& action : shared.actions->items) {
      if (action.action_type == "type" && action.typed_text == "early") return true;
    }
    return false;
  };
  EXPECT_TRUE(test::eventually(typed_early));
  shared.shutdown->store(true);
  tap.join();
  EXPECT_TRUE(test::eventually([&] { return shared.processing_done->load(); }));
}

TEST_F(LiveTap, AKeymapChangeAppliesFromTheKeyAfterItInOrder) {
  ASSERT_TRUE(front_app("mousepad"));
  auto x = platform::x11::open_x_display(desktop_->display(), "test");
  ASSERT_TRUE(x);
  Display* d = (*x)->get();
  const KeyCode code = XKeysymToKeycode(d, XK_a);
  ASSERT_NE(code, 0);
  // Both changes and both presses go out in one burst: only taking each change where it stands in the
  // stream reads the first press as "q".
  KeySym q = XK_q, a = XK_a;
  XChangeKeyboardMapping(d, code, 1, &q, 1);
  XTestFakeKeyEvent(d, code, True, 0);
  XTestFakeKeyEvent(d, code, False, 0);
  XChangeKeyboardMapping(d, code, 1, &a, 1);
  XTestFakeKeyEvent(d, code, True, 0);
  XTestFakeKeyEvent(d, code, False, 0);
  XSync(d, False);
  const auto events = collect([](const std::vector<TapEvent>& so_far) { return typed(so_far).size() >= 2; });
  EXPECT_EQ(typed(events), "qa");
}

TEST_F(LiveTap, TextTypedWhileAnotherClientGrabsTheKeyboardIsNotKept) {
  ASSERT_TRUE(front_app("mousepad"));
  auto x = platform::x11::open_x_display(desktop_->display(), "test");
  ASSERT_TRUE(x);
  Display* d = (*x)->get();
  ASSERT_EQ(XGrabKeyboard(d, DefaultRootWindow(d), False, GrabModeAsync, GrabModeAsync, CurrentTime), GrabSuccess);
  XSync(d, False);
  ASSERT_TRUE(xdotool({"type", "s3cret"}));
  XUngrabKeyboard(d, CurrentTime);
  XSync(d, False);
  ASSERT_TRUE(xdotool({"type", "ok"}));
  const auto events = collect([](const std::vector<TapEvent>& so_far) { return typed(so_far).ends_with("ok"); });
  EXPECT_EQ(typed(events), "••••••ok");
  for (const TapEvent& event : events) {
    if (const auto* text = std::get_if<TapText>(&event); text && text->secure) {
      EXPECT_EQ(text->text, "");
    }
  }
}

TEST_F(LiveTap, AClickArrivesWithItsPointAndTheButtonItHit) {
  auto window = front_app("gnome-calculator");
  ASSERT_TRUE(window);
  // The calculator's "7": found in its tree, clicked at its middle. A box in the tree is not yet the place:
  // while the window manager and the toolkit still settle the window (its frame, its layout), the box
  // read a moment ago may lie elsewhere by the time the tap asks what stands at the click. Clicked only
  // once the tap's own hit test at that point answers the 7.
  ax::AxService& ax = context_->ax();
  const std::uint32_t pid = desktop_->context.desktop->window_pid(window->id).value_or(0);
  int cx = 0, cy = 0;
  ASSERT_TRUE(test::eventually([&] {
    auto top = ax.element_from_window(window->id);
    if (!top) return false;
    auto seven = ax.find_descendant(*top, [&](const platform::AccessibleRef& e) {
      auto info = ax.describe(e);
      return info && info->role == "Button" && info->name == "7 7";
    });
    std::optional<platform::DesktopRect> box;
    if (seven) box = desktop_->context.desktop->extents(*seven);
    if (!box || box->width <= 0) return false;
    cx = box->left + box->width / 2;
    cy = box->top + box->height / 2;
    auto hit = context_->click_target(cx, cy, pid, window->id);
    return hit && hit->label == "7 7";
  }));
  ASSERT_TRUE(xdotool({"mousemove", std::to_string(cx), std::to_string(cy), "click", "1"}));
  ASSERT_TRUE(xdotool({"click", "3"}));  // a right click records nothing
  ASSERT_TRUE(xdotool({"key", "Escape"}));
  const auto events = collect([](const std::vector<TapEvent>& so_far) {
    return !so_far.empty() && std::holds_alternative<TapKey>(so_far.back());
  });
  std::vector<const TapClick*> clicks;
  for (const TapEvent& event : events) {
    if (const auto* click = std::get_if<TapClick>(&event)) clicks.push_back(click);
  }
  ASSERT_EQ(clicks.size(), 1u);
  EXPECT_EQ(clicks[0]->x, cx);
  EXPECT_EQ(clicks[0]->y, cy);
  EXPECT_EQ(clicks[0]->pid, desktop_->context.desktop->window_pid(window->id));
  ASSERT_TRUE(clicks[0]->target);
  EXPECT_EQ(clicks[0]->target->role, "Button");
  // GTK 4 names the button by its text twice; the hit is its label, which climbs to it.
  EXPECT_EQ(clicks[0]->target->label, "7 7");
}

TEST_F(LiveTap, MousepadsTextAreaIsADocumentAtItsPoint) {
  auto window = front_app("mousepad");
  ASSERT_TRUE(window);
  std::optional<std::pair<platform::AccessibleRef, ElementDescription>> hit;
  EXPECT_TRUE(test::eventually([&] {
    hit = context_->describe_element_at(window->x + window->width / 2.0, window->y + window->height / 2.0, window->id);
    return hit && hit->second.role == "WebArea";
  })) << (hit ? hit->second.role : "no element");
}

TEST_F(LiveTap, AFileChooserInFrontTellsTheFileItIsAboutToOpen) {
  const std::filesystem::path documents = desktop_->root() / "home" / "Documents";
  std::filesystem::create_directories(documents);
  std::ofstream(documents / "invoice.txt") << "Invoice 4711\n";
  auto pid = desktop_->start_app("zenity", {"--file-selection", "--filename=" + (documents / "invoice.txt").string()});
  ASSERT_TRUE(pid);
  auto window = desktop_->wait_for_window_of(*pid);
  ASSERT_TRUE(window);
  desktop_->context.desktop->activate_window(window->id);
  std::optional<std::string> path;
  EXPECT_TRUE(test::eventually([&] {
    path = context_->foreground_dialog_path();
    return path.has_value();
  }, std::chrono::seconds(30)));
  // The selected row's name in the folder the path bar shows.
  EXPECT_EQ(path, (documents / "invoice.txt").string());
  // mousepad's window is no file chooser.
  ASSERT_TRUE(front_app("mousepad"));
  EXPECT_TRUE(test::eventually([&] { return !context_->foreground_dialog_path(); }, std::chrono::seconds(30)));
}

TEST_F(LiveTap, APasswordPromptsFieldIsSecureAndItsTextIsNeverRead) {
  auto pid = desktop_->start_app("zenity", {"--password"});
  ASSERT_TRUE(pid);
  auto window = desktop_->wait_for_window_of(*pid);
  ASSERT_TRUE(window);
  desktop_->context.desktop->activate_window(window->id);
  ASSERT_TRUE(xdotool({"type", "hunter2"}));
  std::optional<FocusedSnapshot> focused;
  EXPECT_TRUE(test::eventually([&] {
    focused = context_->focused_snapshot(std::uint32_t(*pid));
    return focused && focused->role == "SecureTextField";
  }, std::chrono::seconds(30))) << (focused ? focused->role : "nothing focused");
  ASSERT_TRUE(focused);
  EXPECT_FALSE(focused->value);
  EXPECT_EQ(focused->label.find("hunter2"), std::string::npos);
  EXPECT_FALSE(context_->ax().read_element_attribute(focused->element, "AXValue"));
}

TEST_F(LiveTap, CtrlAltIEndsTheTapAndIsNotRecorded) {
  ASSERT_TRUE(front_app("mousepad"));
  ASSERT_TRUE(xdotool({"key", "Tab", "ctrl+alt+i"}));
  ASSERT_TRUE(test::eventually([&] { return queue_->closed(); }));
  EXPECT_TRUE(stop_->load());
  std::vector<std::string> keys;
  while (auto event = queue_->try_pop()) {
    if (const auto* key = std::get_if<TapKey>(&*event)) keys.push_back(key->key);
    EXPECT_FALSE(std::holds_alternative<TapText>(*event));
  }
  EXPECT_EQ(keys, std::vector<std::string>{"tab"});
}

// Stopping must not depend on the layout: with the Russian layout switched on (Caps Lock switches here)
// the I key types "ш", and Ctrl+Alt on it still stops.
TEST_F(LiveTap, CtrlAltIStopsUnderANonLatinLayout) {
  ASSERT_TRUE(front_app("mousepad"));
  const auto setxkbmap = [](std::vector<std::string> args) {
    args.insert(args.begin(), "setxkbmap");
    return desktop_->run("/usr/bin/env", args).status == 0;
  };
  ASSERT_TRUE(setxkbmap({"-layout", "us,ru", "-option", "grp:caps_toggle"}));
  auto x = platform::x11::open_x_display(desktop_->display(), "test");
  ASSERT_TRUE(x);
  Display* d = (*x)->get();
  struct Restore {
    Display* d;
    std::function<bool(std::vector<std::string>)> setxkbmap;
    ~Restore() {
      XkbLockGroup(d, XkbUseCoreKbd, 0);
      XSync(d, False);
      (void)setxkbmap({"-layout", "us", "-option", ""});
    }
  } restore{d, setxkbmap};
  const KeyCode control = XKeysymToKeycode(d, XK_Control_L);
  const KeyCode alt = XKeysymToKeycode(d, XK_Alt_L);
  const KeyCode i = XKeysymToKeycode(d, XK_i);
  const KeyCode next_group = XKeysymToKeycode(d, XK_ISO_Next_Group);
  ASSERT_TRUE(control != 0 && alt != 0 && i != 0 && next_group != 0);
  for (KeyCode key : {next_group, i}) {  // to the Russian layout, then "ш"
    XTestFakeKeyEvent(d, key, True, 0);
    XTestFakeKeyEvent(d, key, False, 0);
  }
  XSync(d, False);
  auto events = collect([](const std::vector<TapEvent>& so_far) { return !typed(so_far).empty(); });
  ASSERT_EQ(typed(events), "ш");
  // A layout indicator switches by a request, not a key: back to the first layout and to the second again.
  for (unsigned group : {0u, 1u}) {
    ASSERT_TRUE(XkbLockGroup(d, XkbUseCoreKbd, group));
    XTestFakeKeyEvent(d, i, True, 0);
    XTestFakeKeyEvent(d, i, False, 0);
  }
  XSync(d, False);
  events = collect([](const std::vector<TapEvent>& so_far) { return typed(so_far).size() >= 3; });
  ASSERT_EQ(typed(events), "iш");
  XTestFakeKeyEvent(d, control, True, 0);
  XTestFakeKeyEvent(d, alt, True, 0);
  XTestFakeKeyEvent(d, i, True, 0);
  XTestFakeKeyEvent(d, i, False, 0);
  XTestFakeKeyEvent(d, alt, False, 0);
  XTestFakeKeyEvent(d, control, False, 0);
  XSync(d, False);
  EXPECT_TRUE(test::eventually([&] { return queue_->closed(); }));
  EXPECT_TRUE(stop_->load());
  while (auto event = queue_->try_pop()) EXPECT_FALSE(std::holds_alternative<TapText>(*event));
}

// The keypad's 4 is the Left key while Num Lock is off and types "4" while it is on, but not with Ctrl.
TEST_F(LiveTap, AKeypadKeyIsWhatNumLockMakesOfIt) {
  ASSERT_TRUE(front_app("mousepad"));
  auto x = platform::x11::open_x_display(desktop_->display(), "test");
  ASSERT_TRUE(x);
  Display* d = (*x)->get();
  const KeyCode keypad_4 = XKeysymToKeycode(d, XK_KP_4);
  const KeyCode num_lock = XKeysymToKeycode(d, XK_Num_Lock);
  ASSERT_TRUE(keypad_4 != 0 && num_lock != 0);
  const auto press = [d](KeyCode key) {
    XTestFakeKeyEvent(d, key, True, 0);
    XTestFakeKeyEvent(d, key, False, 0);
  };
  struct Restore {
    Display* d;
    ~Restore() {
      XkbLockModifiers(d, XkbUseCoreKbd, XkbKeysymToModifiers(d, XK_Num_Lock), 0);
      XSync(d, False);
    }
  } restore{d};
  ASSERT_TRUE(XkbLockModifiers(d, XkbUseCoreKbd, XkbKeysymToModifiers(d, XK_Num_Lock), 0));
  press(keypad_4);
  XSync(d, False);
  press(num_lock);
  // Ctrl with a typing key is a shortcut, on the keypad or above the letters.
  const KeyCode control = XKeysymToKeycode(d, XK_Control_L);
  const KeyCode one = XKeysymToKeycode(d, XK_1);
  ASSERT_TRUE(control != 0 && one != 0);
  XTestFakeKeyEvent(d, control, True, 0);
  press(keypad_4);
  press(one);
  XTestFakeKeyEvent(d, control, False, 0);
  press(keypad_4);
  XSync(d, False);
  const auto events = collect([](const std::vector<TapEvent>& so_far) { return !typed(so_far).empty(); });
  EXPECT_EQ(typed(events), "4");
  std::vector<std::string> keys;
  for (const TapEvent& event : events) {
    if (const auto* key = std::get_if<TapKey>(&event)) keys.push_back(key->key);
  }
  EXPECT_EQ(keys, std::vector<std::string>{"left"});
}

// On a server of its own, which the test ends as a crash would: the tap stops the recording as Ctrl+Alt+I
// does and its thread ends by itself.
TEST(RecordingTapDisplay, ALostXServerStopsTheRecordingAndEndsTheTap) {
  if (auto why = test::Xvfb::missing()) TAVRIN_PEER_MISSING(*why);
  test::Xvfb server;
  ASSERT_FALSE(server.display().empty());
  auto queue = std::make_shared<TapQueue>();
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto shutdown = std::make_shared<std::atomic<bool>>(false);
  auto tap = RecordingTap::start({.display = server.display()}, queue, stop, shutdown);
  ASSERT_TRUE(tap) << tap.error().what();

  server.kill();
  ASSERT_TRUE(test::eventually([&] { return queue->closed(); }));
  EXPECT_TRUE(stop->load());
  EXPECT_FALSE(shutdown->load());
  (*tap)->join();
}

// A context whose first dialog question fails, as a broken accessibility answer may: Enter is lost, and
// the keys after it are still recorded.
class FailingOnceContext : public TapContext {
 public:
  std::optional<ClickTarget> click_target(double, double, std::uint32_t, std::uint32_t) override { return std::nullopt; }
  std::optional<std::string> foreground_dialog_path() override {
    if (!failed_.exchange(true)) throw std::runtime_error("no answer");
    return std::nullopt;
  }

 private:
  std::atomic<bool> failed_{false};
};

TEST(RecordingTapDisplay, AFaultWhileOneInputIsReadLosesThatInputAlone) {
  if (auto why = test::Xvfb::missing()) TAVRIN_PEER_MISSING(*why);
  test::Xvfb server;
  ASSERT_FALSE(server.display().empty());
  FailingOnceContext context;
  auto queue = std::make_shared<TapQueue>();
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto shutdown = std::make_shared<std::atomic<bool>>(false);
  auto tap = RecordingTap::start({.display = server.display(), .context = &context}, queue, stop, shutdown);
  ASSERT_TRUE(tap) << tap.error().what();

  ASSERT_TRUE(server.key("Return"));
  ASSERT_TRUE(server.key("Tab"));
  std::vector<std::string> keys;
  test::eventually([&] {
    while (auto event = queue->try_pop()) {
      if (const auto* key = std::get_if<TapKey>(&*event)) keys.push_back(key->key);
    }
    return !keys.empty() || queue->closed();
  });
  EXPECT_EQ(keys, std::vector<std::string>{"tab"});
  EXPECT_FALSE(queue->closed());
  EXPECT_FALSE(stop->load());
  shutdown->store(true);
  (*tap)->wake();
  (*tap)->join();
}

}  // namespace
}  // namespace tavrin::cua::record
