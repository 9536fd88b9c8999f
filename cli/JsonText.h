// JSON as the tool writes it: one line, text from devices (serial numbers, identification)
// that is not valid UTF-8 written with U+FFFD in place of the bad bytes, never an exception.
#pragma once

#include <string>

#include "nlohmann/json.hpp"

// Members in the order written, as a reader expects them.
using Json = nlohmann::ordered_json;

inline std::string JsonLine(const Json& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}
