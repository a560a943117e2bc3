#pragma once
// JSON as the API speaks it. Encoding is compact, escapes "<", ">" and "&" (and U+2028, U+2029) so an answer
// is safe to embed in a page, and writes invalid UTF-8 as U+FFFD. A record is an ordered_json (members in
// field order); a map is a json (members sorted by key).
//
// Decoding fills a fixed record from one JSON value: unknown members are ignored, missing or null members
// keep their zero value, a member of the wrong type fails the whole decode. Member names match exactly first
// and otherwise without regard to case.
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

namespace hostdeck {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

std::string encodeJSON(const Json& j);
std::string encodeJSON(const OrderedJson& j);

// Parses exactly one JSON value (white space around it allowed).
std::optional<Json> parseJSON(std::string_view text);

class JsonReader {
 public:
  // `j` should be an object; null reads as an empty object, anything else fails.
  explicit JsonReader(const Json& j) : j_(j), ok_(j.is_object() || j.is_null()) {}

  template <class T>
  JsonReader& field(std::string_view name, T& out) {
    if (!ok_ || !j_.is_object()) return *this;
    const Json* v = find(name);
    if (v != nullptr && !v->is_null() && !read(*v, out)) ok_ = false;
    return *this;
  }

  bool ok() const { return ok_; }

  static bool read(const Json& v, std::string& out) {
    if (!v.is_string()) return false;
    out = v.get<std::string>();
    return true;
  }
  static bool read(const Json& v, bool& out) {
    if (!v.is_boolean()) return false;
    out = v.get<bool>();
    return true;
  }
  static bool read(const Json& v, double& out) {
    if (!v.is_number()) return false;
    out = v.get<double>();
    return true;
  }
  static bool read(const Json& v, Json& out) {
    out = v;
    return true;
  }
  template <class I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool>) static bool read(const Json& v, I& out) {
    if (v.is_number_unsigned()) {
      auto u = v.get<uint64_t>();
      if (u > static_cast<uint64_t>(std::numeric_limits<I>::max())) return false;
      out = static_cast<I>(u);
      return true;
    }
    if (v.is_number_integer()) {
      auto s = v.get<int64_t>();
      if (s < static_cast<int64_t>(std::numeric_limits<I>::min()) ||
          (s > 0 && static_cast<uint64_t>(s) > static_cast<uint64_t>(std::numeric_limits<I>::max())))
        return false;
      out = static_cast<I>(s);
      return true;
    }
    return false;
  }
  template <class T>
  static bool read(const Json& v, std::optional<T>& out) {
    if (v.is_null()) {
      out.reset();
      return true;
    }
    T tmp{};
    if (!read(v, tmp)) return false;
    out = std::move(tmp);
    return true;
  }
  // A nested record: any type with readJSON(JsonReader&).
  template <class T>
  requires requires(T t, JsonReader& r) { t.readJSON(r); }
  static bool read(const Json& v, T& out) {
    if (!v.is_object()) return false;
    JsonReader r(v);
    out.readJSON(r);
    return r.ok();
  }
  template <class T>
  static bool read(const Json& v, std::vector<T>& out) {
    if (!v.is_array()) return false;
    std::vector<T> tmp;
    tmp.reserve(v.size());
    for (const auto& e : v) {
      T item{};
      if (!e.is_null() && !read(e, item)) return false;
      tmp.push_back(std::move(item));
    }
    out = std::move(tmp);
    return true;
  }

 private:
  const Json* find(std::string_view name) const;

  const Json& j_;
  bool ok_;
};

// A JSON array of records that have `OrderedJson toJSON() const`.
template <class T>
OrderedJson toJSONList(const std::vector<T>& items) {
  OrderedJson a = OrderedJson::array();
  for (const auto& i : items) a.push_back(i.toJSON());
  return a;
}
// The same, but null when there are none: the lists the interface reads "no rows" from as null.
template <class T>
OrderedJson toJSONListOrNull(const std::vector<T>& items) {
  if (items.empty()) return nullptr;
  return toJSONList(items);
}

// A record with `void readJSON(JsonReader&)` read from a JSON value; nothing when a member has the wrong
// type. (null reads as an empty object, as JsonReader does.)
template <class T>
std::optional<T> recordFrom(const Json& j) {
  JsonReader r(j);
  T t{};
  t.readJSON(r);
  if (!r.ok()) return std::nullopt;
  return t;
}

// The same from text, which must hold exactly one JSON object.
template <class T>
std::optional<T> decodeRecord(std::string_view text) {
  auto j = parseJSON(text);
  if (!j || !j->is_object()) return std::nullopt;
  return recordFrom<T>(*j);
}

}  // namespace hostdeck
