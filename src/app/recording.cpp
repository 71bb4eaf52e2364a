#include "app/recording.hpp"

namespace tavrin::app {

cua::record::RecordSessionOptions recording_session_options() {
  cua::record::RecordSessionOptions options;
  options.capture = cua::record::idle_capture();
  return options;
}

}  // namespace tavrin::app
