// The wire library's own precompiled header: it cannot share core's, which core builds after linking it.
#pragma once

#include <nlohmann/json.hpp>
