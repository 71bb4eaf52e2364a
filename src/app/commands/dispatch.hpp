// The application's single command handler: finds the invoked name in the command table and runs the
// command inline on the framework's main thread or as a detached task on the async runtime. Every call
// it handles is answered exactly once through the invocation's resolver.
//
//   builder.invoke_handler(tavrin::app::commands::dispatch_desktop_command)
//       .command_catalog(tavrin::app::commands::desktop_command_catalog);
#pragma once

#include "app/commands/command.hpp"

namespace tavrin::app::commands {

// True when the name is a command of the table (its outcome then travels through the resolver); false,
// with the resolver untouched, when it is not.
bool dispatch_desktop_command(const platform::framework::AppHandle& app, platform::framework::Invoke& invoke);

// Every command of the table, in table order, with whether this build has its body: the bridge's
// command list.
std::vector<platform::framework::CommandListing> desktop_command_catalog();

// Runs one row's command for an invocation: inline rows on the main thread, task rows as a detached task.
void run_command(const platform::framework::AppHandle& app, const CommandSpec& spec,
                 platform::framework::Invoke invoke);

// Moves the invocation of a task command into a new detached task on the application's runtime and
// returns at once; the task decodes the arguments, runs the body and replies.
void spawn_command_task(const platform::framework::AppHandle& app, const CommandSpec& spec,
                        platform::framework::Invoke invoke);

}  // namespace tavrin::app::commands
