#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>

#include "core/text.hpp"
#include "cua/replay/desktop/text_entry.hpp"
#include "desktop_tree.hpp"

namespace tavrin::cua::replay {
namespace {

using platform::InputEvent;
using testing::DesktopTree;
using testing::element;

TEST(TextEntry, ActivationOrder) {
  const struct {
    const char* name;
    std::vector<std::string> actions;
    bool selectable;
    bool refused;
    std::vector<std::pair<std::string, std::int32_t>> done;
    bool selected;
    std::string failure;  // the code, else the text
  } cases[] = {
      {"a named press among others", {"expand", "press"}, true, false, {{"/e", 1}}, false, ""},
      {"toggle before the parent's selection", {"expand", "toggle"}, true, false, {{"/e", 1}}, false, ""},
      {"the parent's selection", {"expand"}, true, false, {}, true, ""},
      {"the first action", {"expand", "menu"}, false, false, {{"/e", 0}}, false, ""},
      {"nothing to do", {}, false, false, {}, false, std::string(ax::kNoActivationCode)},
      {"refused", {"click"}, false, true, {}, false, std::string(ax::kActionRefusedText)},
  };
  for (const auto& c : cases) {
    DesktopTree tree;
    tree.add("/e", element("Button", "7"));
    tree.desktop->nodes["/e"].actions = c.actions;
    tree.desktop->nodes["/e"].selectable = c.selectable;
    tree.desktop->nodes["/e"].action_refused = c.refused;
    ax::AxService ax(*tree.desktop);
    Status done = ax.activate_element(tree.ref("/e"));
    EXPECT_EQ(tree.desktop->actions_done, c.done) << c.name;
    EXPECT_EQ(!tree.desktop->selected.empty(), c.selected) << c.name;
    if (c.failure.empty()) {
      EXPECT_TRUE(done) << c.name;
    } else {
      ASSERT_FALSE(done) << c.name;
      EXPECT_TRUE(done.error().code() == c.failure || done.error().what() == c.failure) << c.name << ": " << done.error().what();
    }
  }
}

TEST(TextEntry, AStepsTypeOrClickOnTheElement) {
  DesktopTree tree;
  tree.add("/field", element("TextField"));
  tree.add("/button", element("Button", "OK"));
  tree.desktop->nodes["/button"].actions = {"click"};
  const Notes notes{{"who", "Anna"}};
  EXPECT_TRUE(perform_step_on_element(tree.context, {.action_type = "type", .typed_text = "Hi {{note:who}}", .submit = true},
                                      tree.ref("/field"), notes));
  EXPECT_EQ(tree.desktop->texts_set, (std::vector<std::pair<std::string, std::string>>{{"/field", "Hi Anna"}}));
  EXPECT_EQ(tree.desktop->bursts, (std::vector<std::vector<InputEvent>>{{InputEvent::key(0xff0d, true), InputEvent::key(0xff0d, false)}}));
  EXPECT_TRUE(perform_step_on_element(tree.context, {.action_type = "click"}, tree.ref("/button"), notes));
  EXPECT_FALSE(perform_step_on_element(tree.context, {.action_type = "attach"}, tree.ref("/button"), notes));
  tree.desktop->nodes["/button"].actions.clear();
  EXPECT_FALSE(perform_step_on_element(tree.context, {.action_type = "click"}, tree.ref("/button"), notes));
}

// An application that runs an action inside the accessibility call (GTK 3) is clicked with the pointer at
// the element's centre, and only where the element shows, in the window in front, under no other window.
TEST(TextEntry, AClickInAnApplicationThatActsInsideTheCallUsesThePointer) {
  constexpr std::uint64_t kShown = (std::uint64_t(1) << ax::kStateShowing) | (std::uint64_t(1) << ax::kStateVisible);
  enum class Place { shown, hidden, behind_another_window, window_not_in_front, off_the_screen };
  const struct {
    const char* name;
    Place place;
    bool clicked;
  } cases[] = {
      {"shown in the window in front", Place::shown, true},
      {"in a closed menu", Place::hidden, false},
      {"under another window", Place::behind_another_window, false},
      {"in a window behind", Place::window_not_in_front, false},
      {"beyond the screen", Place::off_the_screen, false},
  };
  for (const auto& c : cases) {
    for (const bool agent_tool : {false, true}) {
      DesktopTree tree;
      tree.context.timings.glide_step = tree.context.timings.after_glide = std::chrono::milliseconds(0);
      tree.desktop->actions_in_bus_call = true;
      tree.desktop->screens = {{0, 0, 1280, 1024}};
      platform::AccessibleInfo item = element("MenuItem", "Open...");
      item.states = c.place == Place::hidden ? 0x40 : kShown;
      const platform::DesktopRect box = c.place == Place::off_the_screen ? platform::DesktopRect{1300, 120, 80, 20}
                                                                         : platform::DesktopRect{120, 130, 80, 20};
      tree.desktop->add_node("/open", "/root", item, box);
      tree.desktop->nodes["/open"].actions = {"click"};
      if (c.place == Place::behind_another_window) {
        // Listed front first: the other window lies over the item's centre.
        tree.desktop->add_window(90, 9, "Other", "Other", {150, 120, 200, 200});
        std::rotate(tree.desktop->windows.begin(), tree.desktop->windows.end() - 1, tree.desktop->windows.end());
      }
      if (c.place == Place::window_not_in_front) tree.desktop->focus(0);
      const bool done = agent_tool
                            ? computer::invoke_element(tree.context, computer::wrap_element(tree.ref("/open"))).has_value()
                            : perform_step_on_element(tree.context, {.action_type = "click"}, tree.ref("/open"), {});
      EXPECT_EQ(done, c.clicked) << c.name << (agent_tool ? " (agent tool)" : "");
      // The accessibility action never runs there.
      EXPECT_TRUE(tree.desktop->actions_done.empty()) << c.name;
      EXPECT_TRUE(tree.desktop->invoked.empty()) << c.name;
      const std::vector<InputEvent> pressed = tree.desktop->all_events();
      if (c.clicked) {
        EXPECT_EQ(pressed, (std::vector<InputEvent>{InputEvent::press(1, true), InputEvent::press(1, false)})) << c.name;
        EXPECT_EQ(tree.desktop->cursor.x, 160) << c.name;
        EXPECT_EQ(tree.desktop->cursor.y, 140) << c.name;
      } else {
        EXPECT_TRUE(pressed.empty()) << c.name;
      }
    }
  }
}

TEST(TextEntry, ADocumentIsExtendedAndAFieldReplaced) {
  DesktopTree tree;
  platform::AccessibleInfo doc = element("WebArea");
  doc.value = "hello ";
  tree.add("/doc", doc);
  platform::AccessibleInfo field = element("TextField");
  field.value = "old";
  tree.add("/field", field);
  ASSERT_TRUE(computer::type_into_element(tree.context, computer::wrap_element(tree.ref("/doc")), "world", false));
  ASSERT_TRUE(computer::type_into_element(tree.context, computer::wrap_element(tree.ref("/field")), "new", false));
  EXPECT_EQ(tree.desktop->texts_set,
            (std::vector<std::pair<std::string, std::string>>{{"/doc", "hello world"}, {"/field", "new"}}));
  EXPECT_EQ(tree.desktop->bursts, (std::vector<std::vector<InputEvent>>{{InputEvent::key(0xffe3, true), InputEvent::key(0xff57, true),
                                                                         InputEvent::key(0xff57, false), InputEvent::key(0xffe3, false)}}));
  // A document that refuses the new text is typed into by keys, in front only.
  tree.desktop->nodes["/doc"].set_text_fails = true;
  tree.desktop->bursts.clear();
  tree.desktop->focus(0);
  Status behind = computer::type_into_element(tree.context, computer::wrap_element(tree.ref("/doc")), "x", false);
  ASSERT_FALSE(behind);
  EXPECT_EQ(behind.error().what(), "the target window lost foreground focus before keyboard input; activate and observe it again");
  EXPECT_TRUE(tree.desktop->bursts.empty());
  // A call given up while the refused write hung types nothing afterwards, in front or not.
  tree.desktop->focus(70);
  tree.context.session.abandoned = std::make_shared<std::atomic<bool>>(false);
  tree.desktop->on_set_text = [&](const std::string&) { tree.context.session.abandoned->store(true); };
  for (const char* path : {"/doc", "/field"}) {
    tree.desktop->nodes[path].set_text_fails = true;
    tree.context.session.abandoned->store(false);
    Status given_up = computer::type_into_element(tree.context, computer::wrap_element(tree.ref(path)), "x", true);
    ASSERT_FALSE(given_up) << path;
    EXPECT_EQ(given_up.error().what(), ensure_action_not_abandoned(tree.context.session.abandoned).error().what()) << path;
    EXPECT_TRUE(tree.desktop->bursts.empty()) << path;
  }
}

// The text a document is extended from is the whole of it: one read only to a length, or a failed read
// taken for an empty document, would be written back and cut the rest of the document off.
TEST(TextEntry, ADocumentIsExtendedFromItsWholeTextOrTypedIntoByKeys) {
  DesktopTree tree;
  tree.desktop->cut_values = true;
  platform::AccessibleInfo doc = element("WebArea");
  const std::string long_text(std::size_t{1} << 23, 'a');
  doc.value = long_text;
  tree.add("/doc", doc);
  ASSERT_TRUE(computer::type_into_element(tree.context, computer::wrap_element(tree.ref("/doc")), "!", false));
  ASSERT_EQ(tree.desktop->texts_set.size(), 1u);
  EXPECT_EQ(tree.desktop->texts_set[0].second.size(), long_text.size() + 1);
  EXPECT_TRUE(tree.desktop->texts_set[0].second == long_text + "!");

  tree.desktop->texts_set.clear();
  tree.desktop->bursts.clear();
  tree.desktop->nodes["/doc"].info.value = "kept";
  tree.desktop->nodes["/doc"].value_error = "timed out";
  ASSERT_TRUE(computer::type_into_element(tree.context, computer::wrap_element(tree.ref("/doc")), "x", false));
  EXPECT_TRUE(tree.desktop->texts_set.empty());
  EXPECT_EQ(tree.desktop->nodes["/doc"].info.value, "kept");
  EXPECT_EQ(tree.desktop->bursts, (std::vector<std::vector<InputEvent>>{{InputEvent::text(U'x', true), InputEvent::text(U'x', false)}}));
}

// Keys meant for a field that refused both the focus and its new text would go to whatever holds the
// focus in its window: they go out only when that is the field, or lies inside it, or cannot be told. So
// does a key combination aimed at the field.
TEST(TextEntry, KeysGoOutOnlyWhenTheFocusIsOnTheTargetOrCannotBeRead) {
  const std::string elsewhere = "cannot type into the element: the keyboard focus is on another element of its window";
  const std::string combo_elsewhere =
      "cannot press keys on the element: it did not take the keyboard focus, which is on another element of its "
      "window; click the element first, or press the keys without an element to send them to the focused one";
  const struct {
    const char* focused;  // none: the focus cannot be read
    bool typed;
  } cases[] = {{"/search", false}, {"/combo", true}, {"/entry", true}, {nullptr, true}};
  enum class Input { value, keys, combination };
  for (const auto& c : cases) {
    for (Input input : {Input::value, Input::keys, Input::combination}) {
      DesktopTree tree;
      tree.add("/search", element("TextField", "Search"));
      tree.add("/combo", element("ComboBox", "City"));
      tree.add("/entry", element("TextField"), "/combo");
      tree.desktop->nodes["/combo"].set_text_fails = true;
      tree.desktop->refuse_grab["/combo"] = "the element refused the keyboard focus";
      if (c.focused) tree.desktop->nodes[c.focused].focused = true;
      const ElementRef combo = computer::wrap_element(tree.ref("/combo"));
      Status done = input == Input::keys    ? computer::type_text(tree.context, combo, "Oslo", false)
                    : input == Input::value ? computer::type_into_element(tree.context, combo, "Oslo", false)
                                            : computer::press_key_combo(tree.context, combo, "ctrl+a");
      const std::string label = std::string(c.focused ? c.focused : "unknown") + " input " +
                                std::to_string(static_cast<int>(input));
      const std::string refusal = input == Input::combination ? combo_elsewhere : elsewhere;
      EXPECT_EQ(done ? std::string() : done.error().what(), c.typed ? std::string() : refusal) << label;
      EXPECT_EQ(tree.desktop->bursts.empty(), !c.typed) << label;
    }
  }
  // An element that takes the focus gets its keys; so does the window's own element (keys without an
  // element), which refuses the focus but holds it inside.
  DesktopTree tree;
  tree.add("/search", element("TextField", "Search"));
  tree.add("/field", element("TextField", "Name"));
  tree.desktop->nodes["/search"].focused = true;
  tree.desktop->refuse_grab["/root"] = "a window takes no focus of its own";
  for (const char* target : {"/field", "/root"}) {
    tree.desktop->bursts.clear();
    EXPECT_TRUE(computer::press_key_combo(tree.context, computer::wrap_element(tree.ref(target)), "ctrl+a")) << target;
    EXPECT_EQ(tree.desktop->bursts.size(), 1u) << target;
  }
}

// An open dialog in front (window 90, its chooser and a location field holding the focus and showing
// `shown`); owned by `pid`.
void add_dialog(DesktopTree& tree, std::uint32_t pid, std::optional<std::string> shown = std::nullopt,
                bool focused = true) {
  tree.desktop->add_window(90, pid, "Open", "Open File");
  tree.desktop->focus(90);
  platform::AccessibleInfo chooser = element("Window", "Open File");
  chooser.role_code = ax::kRoleFileChooser;
  tree.desktop->add_node("/dialog", "", chooser);
  tree.desktop->window_roots[90] = "/dialog";
  platform::AccessibleInfo location = element("TextField");
  location.states = (std::uint64_t(1) << ax::kStateEditable) | (std::uint64_t(1) << ax::kStateShowing);
  location.value = std::move(shown);
  tree.desktop->add_node("/location", "/dialog", location);
  tree.desktop->nodes["/location"].focused = focused;
}

TEST(TextEntry, TheFileDialogIsDrivenOnlyForTheStepsApplication) {
  const std::string path = "/home/u/Documents/n\xC3\xB6tes.txt";
  {
    DesktopTree tree;
    add_dialog(tree, 7, path);
    ASSERT_TRUE(run_current_thread(drive_file_dialog(tree.context, "editor", path, 1, {})));
    std::vector<InputEvent> typed;
    for (std::size_t i = 0; i < path.size();) {
      std::size_t length = 1;
      const char32_t c = *decode_utf8_at(path, i, length);
      typed.push_back(InputEvent::text(c, true));
      typed.push_back(InputEvent::text(c, false));
      i += length;
    }
    EXPECT_EQ(tree.desktop->bursts,
              (std::vector<std::vector<InputEvent>>{
                  {InputEvent::key(0xffe3, true), InputEvent::key('l', true), InputEvent::key('l', false), InputEvent::key(0xffe3, false)},
                  {InputEvent::key(0xffe3, true), InputEvent::key('a', true), InputEvent::key('a', false), InputEvent::key(0xffe3, false)},
                  typed,
                  {InputEvent::key(0xff0d, true), InputEvent::key(0xff0d, false)}}));
  }
  {
    // Another program's dialog in front, transient for its own window: nothing is typed.
    DesktopTree tree;
    tree.desktop->add_process(8, "other");
    tree.desktop->add_window(80, 8, "Other", "Other");
    add_dialog(tree, 8, path);
    tree.desktop->transients[90] = 80;
    Status refused = run_current_thread(drive_file_dialog(tree.context, "editor", path, 1, {}));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().what(), "the file dialog in front does not belong to editor");
    EXPECT_TRUE(tree.desktop->bursts.empty());
    // The same dialog transient for the editor's window is the editor's.
    tree.desktop->transients[90] = 70;
    EXPECT_TRUE(run_current_thread(drive_file_dialog(tree.context, "editor", path, 1, {})));
  }
  {
    DesktopTree tree;
    Status none = run_current_thread(drive_file_dialog(tree.context, "editor", path, 1, {}));
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().what(), "no file dialog is open to attach into");
  }
}

TEST(TextEntry, TheFileDialogIsConfirmedOnlyWithThePathInItsFocusedField) {
  const std::string path = "/home/u/Documents/invoice";
  const std::vector<InputEvent> ctrl_l = {InputEvent::key(0xffe3, true), InputEvent::key('l', true),
                                          InputEvent::key('l', false), InputEvent::key(0xffe3, false)};
  const struct {
    const char* name;
    std::string path;
    std::optional<std::string> shown;
    bool focused;
    std::string failure;  // empty: confirmed with Return
    std::size_t bursts;   // input bursts sent
  } cases[] = {
      {"the path shown", path, path, true, "", 4},
      {"no path: the field's selection confirmed", "", std::nullopt, true, "", 3},
      {"completed to another file", path, path + "-old.txt", true,
       "the file dialog shows \"/home/u/Documents/invoice-old.txt\" instead of /home/u/Documents/invoice; nothing was "
       "chosen",
       3},
      {"the field left empty", path, std::nullopt, true,
       "the file dialog shows \"\" instead of /home/u/Documents/invoice; nothing was chosen", 3},
      {"the focus elsewhere", path, path, false,
       "the file dialog's file-name field did not take the keyboard focus; nothing was typed", 1},
  };
  for (const auto& c : cases) {
    DesktopTree tree;
    add_dialog(tree, 7, c.shown, c.focused);
    Status driven = run_current_thread(drive_file_dialog(tree.context, "editor", c.path, 2, {}));
    if (c.failure.empty()) {
      EXPECT_TRUE(driven) << c.name << ": " << driven.error().what();
    } else {
      ASSERT_FALSE(driven) << c.name;
      EXPECT_EQ(driven.error().what(), c.failure) << c.name;
    }
    ASSERT_EQ(tree.desktop->bursts.size(), c.bursts) << c.name;
    EXPECT_EQ(tree.desktop->bursts.front(), ctrl_l) << c.name;
    const bool confirmed = tree.desktop->bursts.back() == std::vector<InputEvent>{InputEvent::key(0xff0d, true), InputEvent::key(0xff0d, false)};
    EXPECT_EQ(confirmed, c.failure.empty()) << c.name;
  }
}

// A stop while the chooser's field is waited for, or while the typed path settles in it, ends that wait:
// no path is typed after it, and nothing is confirmed. The waits are longer than any test runs.
TEST(TextEntry, AStopEndsTheFileDialogsWaits) {
  const struct {
    const char* name;
    bool focused;
    std::size_t stop_at_burst;  // the stop comes with this input burst
    std::string failure;
  } cases[] = {
      {"while the field is awaited", false, 1, "the replay was stopped; nothing was typed into the file dialog"},
      {"while the path settles", true, 3, "the replay was stopped; the file dialog was not confirmed"},
  };
  for (const auto& c : cases) {
    DesktopTree tree;
    add_dialog(tree, 7, "/home/u/a.txt", c.focused);
    std::atomic<bool> stop{false};
    tree.desktop->on_input = [&](const std::vector<InputEvent>&) {
      if (tree.desktop->bursts.size() == c.stop_at_burst) stop = true;
    };
    Status driven =
        run_current_thread(drive_file_dialog(tree.context, "editor", "/home/u/a.txt", 3, std::chrono::hours(24), &stop));
    ASSERT_FALSE(driven) << c.name;
    EXPECT_EQ(driven.error().what(), c.failure) << c.name;
    EXPECT_EQ(tree.desktop->bursts.size(), c.stop_at_burst) << c.name;
  }
}

}  // namespace
}  // namespace tavrin::cua::replay
