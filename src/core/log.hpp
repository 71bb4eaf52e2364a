// Placeholder until logging lands.
#pragma once
