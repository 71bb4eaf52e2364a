// The wire library's own precompiled header: it cannot share core's, which is built on top of it.
#pragma once

#include <nlohmann/json.hpp>
