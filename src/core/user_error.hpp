// Failure texts said in a user's words. A command's failure often ends in a lower layer's message: curl's
// "Could not resolve host", SQLite's "database is locked", the JSON reader's "[json.exception...]", the file
// system's "No such file or directory". The command edge passes every failure text through here, so that
// whatever a new command forgets to say, the user reads what failed and what to do. Texts without such a
// message pass through unchanged.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tavrin {

// `raw` with its low-level part (from the first low-level message to the end) replaced by a plain
// sentence; the context before it ("Invalid google.json: ") stays. Unchanged when nothing is recognised.
std::string user_error_text(std::string_view raw);

// The host a network failure text names ("Could not resolve host: api.example.com", "Failed to connect to
// h port 443", or the host of the first URL in the text); none when there is none.
std::optional<std::string> failure_host(std::string_view raw);

// How a network failure went, in a few words ("its address could not be found", "refused the
// connection", "did not answer in time", "its certificate could not be verified"); none when the text
// names no network failure.
std::optional<std::string> network_failure_words(std::string_view raw);

}  // namespace tavrin
