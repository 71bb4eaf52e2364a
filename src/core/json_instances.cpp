#include "core/json_instances.hpp"

#define TAVRIN_JSON_INSTANCE(...) template class __VA_ARGS__;
TAVRIN_JSON_INSTANCES(TAVRIN_JSON_INSTANCE)
#undef TAVRIN_JSON_INSTANCE
