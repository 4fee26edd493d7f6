// Result records as JSON: the field names are the keys, in declaration order.
#pragma once

#include <nlohmann/json.hpp>

#define JOLVO_JSON_RECORD(Type, ...)                                                    \
  inline void to_json(nlohmann::ordered_json& nlohmann_json_j, const Type& nlohmann_json_t) { \
    NLOHMANN_JSON_EXPAND(NLOHMANN_JSON_PASTE(NLOHMANN_JSON_TO, __VA_ARGS__))             \
  }
