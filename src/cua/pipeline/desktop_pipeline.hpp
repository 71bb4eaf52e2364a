// The desktop side of one `computer.*` call, between the broker's worker and the desktop tools: the
// policy switch, the desktop claim, the in-flight record, the on-screen indicator with its Esc-to-stop
// shortcut, the protected-application policy and the start mark, then the tool itself. It is the
// broker's ComputerToolDispatcher; the tools behind it come through DesktopTools.
//
//   auto pipeline = connect_desktop_pipeline(broker, overlays, tools);   // at start-up
//   // the broker's worker then runs every desktop call through pipeline->run(call, arguments)
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/runtime.hpp"
#include "cua/broker.hpp"
#include "cua/computer_dispatcher.hpp"
#include "cua/presentation/presentation.hpp"
#include "cua/records.hpp"

namespace tavrin::cua::pipeline {

// What the pipeline needs of the live desktop tools. All three run on the broker's worker thread.
class DesktopTools {
 public:
  virtual ~DesktopTools() = default;
  // Runs one tool and gives its JSON result or its error text.
  virtual Task<ToolAnswer> computer_tool_dispatch(const ComputerToolCall& call, nlohmann::json arguments) = 0;
  // The window an action works on: by id, else by application name, else the foreground window.
  virtual Task<Result<ComputerWindow>> find_target_window(std::optional<std::uint32_t> window_id,
                                                          std::optional<std::string> app) = 0;
  // The open windows of an application.
  virtual Result<std::vector<ComputerWindow>> matching_open_windows(const std::string& app) = 0;
};

// Tools for a desktop that has none: every operation answers kNoDesktopToolsText.
std::shared_ptr<DesktopTools> unavailable_desktop_tools();

inline constexpr std::string_view kPresentationSupersededText = "Computer Use presentation was superseded";
inline constexpr std::string_view kMissingAppText = "missing 'app'";
inline constexpr std::string_view kClipboardLabel = "System clipboard";

class DesktopActionPipeline : public ComputerToolDispatcher {
 public:
  DesktopActionPipeline(std::weak_ptr<ComputerUseBrokerState> broker, presentation::OverlayStateRef overlays,
                        std::shared_ptr<DesktopTools> tools)
      : broker_(std::move(broker)), overlays_(std::move(overlays)), tools_(std::move(tools)) {}

  Task<ToolAnswer> run(ComputerToolCall call, nlohmann::json arguments) override;

 private:
  // Weak: the broker holds the pipeline.
  const std::weak_ptr<ComputerUseBrokerState> broker_;
  const presentation::OverlayStateRef overlays_;
  const std::shared_ptr<DesktopTools> tools_;
};

// One call; dropping it at one of its waits leaves nothing behind (claim, in-flight record and a lent
// Escape key are all given back).
Task<ToolAnswer> run_desktop_tool_call(std::shared_ptr<ComputerUseBrokerState> state,
                                       presentation::OverlayStateRef overlays, std::shared_ptr<DesktopTools> tools,
                                       ComputerToolCall call, nlohmann::json arguments);

// The presentation's view of the broker: its wanted presentation and its stop of every session.
std::shared_ptr<presentation::PresentationBroker> broker_presentation(std::weak_ptr<ComputerUseBrokerState> broker);

// Joins the broker to the overlays (it wakes the presenter, gives back an abandoned call's Escape on
// `resume_executor`) and makes the pipeline over `tools` its dispatcher.
std::shared_ptr<DesktopActionPipeline> connect_desktop_pipeline(const std::shared_ptr<ComputerUseBrokerState>& broker,
                                                                const presentation::OverlayStateRef& overlays,
                                                                std::shared_ptr<DesktopTools> tools,
                                                                Executor resume_executor);

}  // namespace tavrin::cua::pipeline
