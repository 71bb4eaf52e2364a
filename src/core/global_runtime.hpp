// Stopping the process-wide runtime (Runtime::global()) before the process ends.
#pragma once

namespace tavrin {

// Stops the process-wide runtime and joins its threads, when it runs; its next use (Runtime::global())
// starts it again. A test program ends it after each test, so that no thread of it outlives the test
// that started it.
void stop_global_runtime();

// Stops the process-wide runtime for good, before the exit handlers free what its work may still read: a
// later use finds it stopped. Its contexts are not freed then: threads it does not own (the database
// connections' ones) may still post completions into them until the process ends.
void end_global_runtime();

}  // namespace tavrin
