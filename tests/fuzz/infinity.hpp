// For the fuzz targets: a number beyond the double range reads as an infinity and is written as
// null, so a value that holds one reads back as another value with the same text.
#pragma once

#include <cmath>

#include "json/json_value.hpp"

inline bool has_infinity(json::JsonView v) {
  if (v.is_float()) return std::isinf(v.as_float());
  for (const json::JsonView e : v.elements())
    if (has_infinity(e)) return true;
  for (const auto& member : v.members())
    if (has_infinity(member.value)) return true;
  return false;
}
