// The JSON value types and their helper classes are compiled once, in json_instances.cpp, and every other unit
// only refers to them: instantiated in each unit that touched a JSON value, these same functions were about
// two fifths of the code the compiler generated, and nearly half its time on a typical unit.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

// The text reader of each value type, over the two inputs `parse` is given: a string (its iterators) and a
// string view or character pointer.
#define TAVRIN_JSON_READER_INSTANCES(X, Json)                                                                     \
  X(nlohmann::detail::lexer<Json, nlohmann::detail::iterator_input_adapter<std::string::const_iterator>>)         \
  X(nlohmann::detail::lexer<Json, nlohmann::detail::iterator_input_adapter<const char*>>)                         \
  X(nlohmann::detail::parser<Json, nlohmann::detail::iterator_input_adapter<std::string::const_iterator>>)        \
  X(nlohmann::detail::parser<Json, nlohmann::detail::iterator_input_adapter<const char*>>)

// Each instantiated class, given to the macro passed in. Only classes whose every member compiles for these
// arguments can be listed (the iterator classes cannot: their const and mutable forms convert into each other).
#define TAVRIN_JSON_INSTANCES(X)                                                                                  \
  X(nlohmann::basic_json<>)                                                                                       \
  X(nlohmann::basic_json<nlohmann::ordered_map>)                                                                  \
  X(nlohmann::detail::serializer<nlohmann::json>)                                                                 \
  X(nlohmann::detail::serializer<nlohmann::ordered_json>)                                                         \
  X(nlohmann::detail::json_sax_dom_parser<nlohmann::json>)                                                        \
  X(nlohmann::detail::json_sax_dom_callback_parser<nlohmann::json>)                                               \
  X(nlohmann::detail::json_sax_dom_parser<nlohmann::ordered_json>)                                                \
  X(nlohmann::detail::json_sax_dom_callback_parser<nlohmann::ordered_json>)                                       \
  X(nlohmann::ordered_map<std::string, nlohmann::ordered_json>)                                                   \
  TAVRIN_JSON_READER_INSTANCES(X, nlohmann::json)                                                                 \
  TAVRIN_JSON_READER_INSTANCES(X, nlohmann::ordered_json)                                                         \
  X(nlohmann::detail::output_string_adapter<char, std::string>)                                                   \
  X(nlohmann::byte_container_with_subtype<std::vector<std::uint8_t>>)                                             \
  X(std::vector<nlohmann::json>)                                                                                  \
  X(std::vector<nlohmann::ordered_json>)                                                                          \
  X(std::map<std::string, nlohmann::json, nlohmann::json::default_object_comparator_t>)

#define TAVRIN_JSON_EXTERN_INSTANCE(...) extern template class __VA_ARGS__;
TAVRIN_JSON_INSTANCES(TAVRIN_JSON_EXTERN_INSTANCE)
#undef TAVRIN_JSON_EXTERN_INSTANCE
