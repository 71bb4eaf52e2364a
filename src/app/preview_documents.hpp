// The artifact-preview server's document table as the desktop shell registers it. The preview server
// comes with the chat artifacts; until then the table stays empty and has no server address.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace tavrin::app {

struct PreviewDocuments {
  std::mutex mutex;
  std::map<std::string, std::string> documents;  // guarded by mutex
  std::optional<std::string> base_url;           // the server's address when it started
};

}  // namespace tavrin::app
