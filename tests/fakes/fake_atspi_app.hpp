// An application on the AT-SPI accessibility bus, as toolkits speak the protocol over D-Bus: elements
// with a role, a name and a text (org.a11y.atspi.Accessible, Text and the Properties of Accessible), on a
// connection and main loop of its own. It counts the text reads, so a test can tell what was asked.
//
//   FakeAtspiApp app(session_bus_address, {{"/field", {40, "Password", "hunter2"}}});
//   AtspiClient().describe({app.bus_name(), "/field"}, 100);
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <thread>

namespace tavrin::test {

class FakeAtspiApp {
 public:
  struct Element {
    std::uint32_t role = 0;  // an AT-SPI role number
    std::string name;
    std::string text;
  };

  // Serves `elements` on the accessibility bus that the session bus at `session_address` names.
  FakeAtspiApp(std::string session_address, std::map<std::string, Element> elements);
  ~FakeAtspiApp();
  FakeAtspiApp(const FakeAtspiApp&) = delete;
  FakeAtspiApp& operator=(const FakeAtspiApp&) = delete;

  // The unique name of its connection; empty when it could not connect.
  const std::string& bus_name() const { return bus_name_; }
  int text_reads() const { return text_reads_.load(); }

  struct Loop;

 private:
  std::map<std::string, Element> elements_;
  std::string bus_name_;
  std::atomic<int> text_reads_{0};
  Loop* loop_ = nullptr;
  std::thread thread_;
};

}  // namespace tavrin::test
