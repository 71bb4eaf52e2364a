// Linked into every test and benchmark program: whatever they start (the desktop program included)
// finds the maker cloud, the update feed, the model download hosts, the agent runtime's package host and the web
// search's result pages at a closed loopback port, so no run sends a request off this machine.
#include <cstdlib>

namespace {

[[maybe_unused]] const int g_loopback_only = [] {
  ::setenv("TAVRIN_API_BASE_URL", "https://127.0.0.1:9", 1);
  ::setenv("TAVRIN_UPDATE_BASE", "https://127.0.0.1:9", 1);
  ::setenv("TAVRIN_MODEL_HUB_BASE", "https://127.0.0.1:9", 1);
  ::setenv("TAVRIN_LLAMA_RELEASE_BASE", "https://127.0.0.1:9", 1);
  ::setenv("TAVRIN_CODEX_DOWNLOAD_BASE", "https://127.0.0.1:9", 1);
  ::setenv("TAVRIN_SEARCH_HTML_URL", "https://127.0.0.1:9/html/", 1);
  ::setenv("TAVRIN_SEARCH_LITE_URL", "https://127.0.0.1:9/lite/", 1);
  return 0;
}();

}  // namespace
