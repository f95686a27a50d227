#include "json/json_value.hpp"

#include <algorithm>

namespace json {
namespace {

bool key_less(const JsonMember& a, const JsonMember& b) { return a.first < b.first; }

// Sorts by key, keeping the last of each run of equal keys (the later write wins).
void normalize(std::vector<JsonMember>& members) {
  std::stable_sort(members.begin(), members.end(), key_less);
  auto out = members.begin();
  for (auto it = members.begin(); it != members.end();) {
    auto last = it;
    while (std::next(last) != members.end() && std::next(last)->first == it->first) ++last;
    if (out != last) *out = std::move(*last);
    ++out;
    it = std::next(last);
  }
  members.erase(out, members.end());
}

}  // namespace

JsonValue JsonValue::object(std::vector<JsonMember> members) {
  bool sorted_unique = true;
  for (std::size_t i = 1; i < members.size() && sorted_unique; ++i)
    sorted_unique = members[i - 1].first < members[i].first;
  if (!sorted_unique) normalize(members);
  JsonValue v;
  v.v_ = std::move(members);
  return v;
}

JsonValue JsonValue::object_as_written(std::vector<JsonMember> members) {
  JsonValue v;
  v.v_ = std::move(members);
  return v;
}

const JsonValue* JsonValue::find(std::string_view key) const {
  if (!is_object()) return nullptr;
  const auto& members = as_object();
  auto it = std::lower_bound(members.begin(), members.end(), key,
                             [](const JsonMember& m, std::string_view k) { return m.first < k; });
  if (it == members.end() || it->first != key) return nullptr;
  return &it->second;
}

JsonValue* JsonValue::find(std::string_view key) {
  return const_cast<JsonValue*>(std::as_const(*this).find(key));
}

void JsonValue::set(std::string key, JsonValue value) {
  if (is_null()) v_ = JsonObject{};
  auto& members = as_object();
  auto it = std::lower_bound(members.begin(), members.end(), key,
                             [](const JsonMember& m, const std::string& k) { return m.first < k; });
  if (it != members.end() && it->first == key) {
    it->second = std::move(value);
  } else {
    members.emplace(it, std::move(key), std::move(value));
  }
}

void JsonValue::sort_keys() {
  if (is_array()) {
    for (auto& element : as_array()) element.sort_keys();
  } else if (is_object()) {
    auto& members = as_object();
    for (auto& member : members) member.second.sort_keys();
    normalize(members);
  }
}

}  // namespace json
