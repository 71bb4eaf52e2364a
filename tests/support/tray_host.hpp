// A desktop tray of the test's own on a private session bus: the StatusNotifierWatcher that items
// register with, and the host side that reads an item's properties and menu and clicks in it, the way a
// panel does. Calls are made from the test's thread; the watcher's calls and the items' signals are
// served on a thread of the host's own.
//
//   test::TrayHost tray(bus.address());            ASSERT_TRUE(tray.ready()) << tray.failure();
//   ASSERT_TRUE(tray.start_watcher());
//   ASSERT_TRUE(eventually([&] { return !tray.registered().empty(); }));
//   auto layout = tray.layout(tray.registered()[0]);   // {"revision", "layout": {"id", "props", "children"}}
//   tray.click(tray.registered()[0], test::TrayHost::find_label(layout->at("layout"), "Exit"));
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"

namespace tavrin::test {

class TrayHost {
 public:
  explicit TrayHost(const std::string& bus_address);
  ~TrayHost();
  TrayHost(const TrayHost&) = delete;
  TrayHost& operator=(const TrayHost&) = delete;

  // GLib keeps its bus threads until the process ends, and a later test's environment check would take
  // them for running work: a test with a host runs in a process of its own. In the test's first process
  // in_own_process() is false and run_alone() starts that process and expects the test to pass there.
  //   if (!TrayHost::in_own_process()) return TrayHost::run_alone();
  static bool in_own_process();
  static void run_alone();

  bool ready() const;
  const std::string& failure() const;

  // Takes org.kde.StatusNotifierWatcher on the bus; answers once it is ours.
  [[nodiscard]] Status start_watcher();
  // The services registered with the watcher, in order.
  std::vector<std::string> registered() const;
  // Names of the signals the registered items sent since the host started, oldest first
  // ("LayoutUpdated", "ItemsPropertiesUpdated", "NewIcon", ...).
  std::vector<std::string> item_signals() const;
  // The labels of every ItemsPropertiesUpdated received, in order.
  std::vector<std::string> updated_labels() const;

  // GetLayout of the whole menu: {"revision": n, "layout": node}, node {"id", "props", "children"}.
  [[nodiscard]] Result<nlohmann::json> layout(const std::string& service) const;
  // Event "clicked" on the menu entry `id`; the item's error when it refused.
  [[nodiscard]] Status click(const std::string& service, int id) const;
  // Activate on the item (the host's primary click on the icon).
  [[nodiscard]] Status activate(const std::string& service) const;
  // A property of the item: strings, numbers and booleans as themselves; IconPixmap as [[w, h, {"size", "head": the first pixel's bytes}]].
  [[nodiscard]] Result<nlohmann::json> item_property(const std::string& service, const std::string& name) const;

  // The id of the first entry in `node` (searched through submenus) whose label is `label`; -1 when none.
  static int find_label(const nlohmann::json& node, const std::string& label);
  // The labels of `node`'s entries in order, submenus' children in brackets, separators as "-".
  static std::vector<std::string> labels(const nlohmann::json& node);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace tavrin::test
