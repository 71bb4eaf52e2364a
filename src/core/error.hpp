// Error and Result<T> live at the bottom of the build order, in the wire library, which the
// native-messaging host links without the rest of core; this is the name the program knows them by.
#pragma once

#include "core/wire/error.hpp"
