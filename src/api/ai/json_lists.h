#pragma once
// JSON lists of the AI records: "no rows" is encoded as null, as the panel expects.
#include <vector>

#include "base/json.h"

namespace hostdeck::api {

template <class T>
OrderedJson listOrNull(const std::vector<T>& items) {
  if (items.empty()) return nullptr;
  OrderedJson a = OrderedJson::array();
  for (const auto& i : items) a.push_back(i.toJSON());
  return a;
}

}  // namespace hostdeck::api
