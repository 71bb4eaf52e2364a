// The workflow recorder as the program runs it: the capture of this desktop and the recorder's timings
// for the --cua-record session process.
#pragma once

#include "cua/record/record_session.hpp"

namespace tavrin::app {

cua::record::RecordSessionOptions recording_session_options();

}  // namespace tavrin::app
