// Which browser an application name denotes, one word per browser, so that the recorder, the replay
// and the browser channel compare browsers alike. Names are the recorded application names: the
// process names of this desktop (google-chrome, microsoft-edge, firefox-esr) as well as the names the
// browser channel's extension reports (Google Chrome, Microsoft Edge).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::cua {

// safari, chrome (Chromium too), edge, brave, firefox, opera, arc or vivaldi; the whole name is compared with
// its ASCII letters lower-cased (no trimming, no ".exe" removed); none for anything else.
std::optional<std::string> browser_family(std::string_view app);
// The names of a family's browser on this desktop, in the order a start tries them: its own word, its display
// name, then the program names (google-chrome, chromium); empty for a family that is not known.
std::vector<std::string> browser_family_names(std::string_view family);
// A browser's executable or display name, compared with its ASCII letters lower-cased: arc, brave, opera,
// msedge, chrome, chromium, safari, firefox, vivaldi, google chrome, brave browser, microsoft edge.
bool is_browser_app(std::string_view app);

}  // namespace tavrin::cua
