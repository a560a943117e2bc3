/*
 * Parses versions into strings of digits and compares them part by part. Numbers stay text, so
 * their length is not bounded by an integer type. compare() parses both sides, then goes through
 * major, minor, patch and pre-release and stops at the first difference. The parser's refusal of
 * leading zeros is what lets cmpNumber compare lengths first.
 */
#include "base/semver.h"

#include <optional>
#include <string>
#include <vector>

namespace hostdeck::semver {
namespace {

// pre is empty for a release. The build is checked by parse() but not kept.
struct Parsed {
  std::string major, minor, patch;
  std::vector<std::string> pre;
};

bool isDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool isIdentChar(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// Reads a number without leading zeros from the front of s.
std::optional<std::string> takeNumber(std::string_view& s) {
  size_t n = 0;
  while (n < s.size() && s[n] >= '0' && s[n] <= '9') ++n;
  // A lone "0" passes, "01" does not. On failure s has not been advanced.
  if (n == 0 || (n > 1 && s[0] == '0')) return std::nullopt;
  std::string out(s.substr(0, n));
  s.remove_prefix(n);
  return out;
}

// Splits at dots and fails as a whole on an empty identifier, as in "a..b" or after a final dot.
// numericRule refuses leading zeros in all-digit identifiers: "rc.01" fails as a pre-release but
// passes as a build.
std::optional<std::vector<std::string>> identifiers(std::string_view s, bool numericRule) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t dot = s.find('.', start);
    std::string_view id =
        s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (id.empty()) return std::nullopt;
    for (char c : id) {
      if (!isIdentChar(c)) return std::nullopt;
    }
    if (numericRule && isDigits(id) && id.size() > 1 && id[0] == '0') return std::nullopt;
    out.emplace_back(id);
    if (dot == std::string_view::npos) return out;
    start = dot + 1;
  }
}

std::optional<Parsed> parse(std::string_view v) {
  if (v.empty() || v[0] != 'v') return std::nullopt;
  v.remove_prefix(1);
  Parsed p;
  auto major = takeNumber(v);
  if (!major) return std::nullopt;
  p.major = *major;
  // Defaults for parts left out, so "v1" compares equal to "v1.0.0".
  p.minor = p.patch = "0";
  if (!v.empty() && v[0] == '.') {
    v.remove_prefix(1);
    auto minor = takeNumber(v);
    if (!minor) return std::nullopt;
    p.minor = *minor;
    if (!v.empty() && v[0] == '.') {
      v.remove_prefix(1);
      auto patch = takeNumber(v);
      if (!patch) return std::nullopt;
      p.patch = *patch;
    }
  }
  // The plus is looked for before the hyphen because a build may contain hyphens: "v1.2.3+a-b" has
  // no pre-release.
  size_t plus = v.find('+');
  std::string_view build = plus == std::string_view::npos ? std::string_view{} : v.substr(plus + 1);
  std::string_view rest = v.substr(0, plus);
  // Testing plus rather than build makes a bare trailing "+" fail, since identifiers() refuses
  // empty text.
  if (plus != std::string_view::npos && !identifiers(build, false)) return std::nullopt;
  if (!rest.empty()) {
    if (rest[0] != '-') return std::nullopt;
    auto pre = identifiers(rest.substr(1), true);
    if (!pre) return std::nullopt;
    p.pre = *pre;
  }
  return p;
}

int cmpNumber(const std::string& a, const std::string& b) {
  // Without leading zeros the longer number is the larger: "10" follows "9", though plain text
  // order would say the opposite.
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

int cmpPrerelease(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  if (a.empty() || b.empty()) {
    if (a.empty() && b.empty()) return 0;
    return a.empty() ? 1 : -1;  // a release orders after its pre-releases
  }
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
    bool an = isDigits(a[i]), bn = isDigits(b[i]);
    int c;
    if (an && bn) {
      c = cmpNumber(a[i], b[i]);
    } else if (an != bn) {
      c = an ? -1 : 1;  // numeric identifiers order before alphanumeric ones
    } else {
      int r = a[i].compare(b[i]);
      c = r < 0 ? -1 : (r > 0 ? 1 : 0);
    }
    if (c != 0) return c;
  }
  // All shared identifiers are equal here, so the shorter list comes first: "rc" before "rc.1".
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

}  // namespace

bool isValid(std::string_view v) {
  return parse(v).has_value();
}

int compare(std::string_view a, std::string_view b) {
  auto pa = parse(a), pb = parse(b);
  if (!pa || !pb) {
    if (!pa && !pb) return 0;
    return pa ? 1 : -1;
  }
  for (auto [x, y] :
       {std::pair{&pa->major, &pb->major}, {&pa->minor, &pb->minor}, {&pa->patch, &pb->patch}}) {
    if (int c = cmpNumber(*x, *y); c != 0) return c;
  }
  return cmpPrerelease(pa->pre, pb->pre);
}

}  // namespace hostdeck::semver
