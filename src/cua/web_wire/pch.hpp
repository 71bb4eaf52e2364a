// The rendezvous reader's own precompiled header: it cannot share core's, which sits above it in the order.
#pragma once

#include <nlohmann/json.hpp>
