// One desktop process per user session: the framework plugin "single-instance". Set up before every
// other plugin, it either makes this process the owner of the activation socket (and serves it until
// the final exit) or hands this start's command line to the running owner and ends the process with
// exit code 0. The owner reveals its main window for each activation and acts on the arguments the way
// it acts on its own launch arguments, once the application is ready.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <stop_token>
#include <string_view>

#include "app/activation.hpp"
#include "core/error.hpp"
#include "core/owned_threads.hpp"
#include "core/task_handle.hpp"
#include "platform/framework/app.hpp"

namespace tavrin::app {

namespace fw = platform::framework;

inline constexpr std::string_view kSingleInstancePluginName = "single-instance";
inline constexpr std::string_view kStartupErrorCaption = "Tavrin startup error";
// The code of a start-up refusal that the error box has shown already, so that the program's exit does not say
// it a second time.
inline constexpr std::string_view kStartupErrorShownCode = "startup_error_shown";

// What the plugin does at its edges; tests replace them.
struct SingleInstanceHooks {
  // Whether a window of an older single-instance scheme is still up (see older_instance_window_present).
  std::function<bool(std::string_view identifier)> older_window_present;
  // Shows the start-up error box (caption kStartupErrorCaption) and returns once it is closed.
  std::function<void(const fw::AppHandle&, const std::string& text)> show_startup_error;
  // Ends the process after a hand-over; the default cleans the framework up and exits with code 0.
  std::function<void(const fw::AppHandle&)> exit_after_forward;
  // Acts on one activation in the owner, on the consumer thread.
  std::function<void(const fw::AppHandle&, const ActivationRequest&)> on_activation;
};

SingleInstanceHooks default_single_instance_hooks();

// The plugin's shared state, registered when this process owns the socket. It owns the consumer's
// thread, which the exit stops and joins.
struct SingleInstanceState {
  std::mutex mutex;
  // Guarded by mutex; each is taken out once.
  TaskHandle listener;
  std::optional<ActivationQueue::Receiver> deferred_consumer;
  OwnedThreads consumer;
};

[[nodiscard]] std::unique_ptr<fw::Plugin> register_single_instance_plugin(
    SingleInstanceHooks hooks = default_single_instance_hooks());

// Runs on the main thread while the application is built. Ok: this process owns the socket. Does not
// return after a hand-over. An error has been shown to the user already.
[[nodiscard]] Status single_instance_setup(const fw::AppHandle& app, const SingleInstanceHooks& hooks);
// Ready starts the consumer; Exit stops the listener, drops a consumer that never started and stops and
// joins one that did (after the activation it is acting on, if any).
void handle_single_instance_event(const fw::AppHandle& app, const fw::RunEvent& event,
                                  const SingleInstanceHooks& hooks);

// No program of another single-instance scheme has ever run on this platform, so no such window exists.
bool older_instance_window_present(std::string_view identifier);
// Up to four checks 50 ms apart and one final one: "An older Tavrin instance is running. ..." when the
// window is still there.
[[nodiscard]] Status wait_for_older_instance(std::string_view identifier,
                                             const std::function<bool(std::string_view)>& window_present,
                                             std::chrono::milliseconds pause = std::chrono::milliseconds(50));

// The owner's reaction to one activation: reveal the main window, the sign-in link, the workflow bundles.
void act_on_activation(const fw::AppHandle& app, const ActivationRequest& request);
// The consumer loop: every request in arrival order until the sending side is gone or `stop` is requested.
void run_activation_consumer(const fw::AppHandle& app, const ActivationQueue::Receiver& receiver,
                             const std::function<void(const fw::AppHandle&, const ActivationRequest&)>& act,
                             std::stop_token stop = {});

}  // namespace tavrin::app
