/*
 * Runs the multipart reader over bodies held in memory and over the saved fuzz corpus. The helper
 * builds a request, then alternates between asking for the next part and draining it, until the
 * reader reports the end or an error. The tests compare the collected parts, or the exact error
 * text, with what they expect. The corpus test goes straight to the fuzz entry point, which has to
 * be linked into this binary.
 */
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "http/multipart.h"
#include "support/paths.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

using namespace hostdeck;
using namespace hostdeck::http;

namespace {

// An unset error means the reader came to the regular end of the body. Parts finished before an
// error stay in the list.
struct Parsed {
  std::vector<std::pair<MultipartPart, std::string>> parts;
  std::optional<std::string> error;
};

// Parses a body that arrives in pieces of `chunk` bytes.
Parsed parse(const std::string& contentType, const std::string& body, size_t limit = 1 << 20) {
  // The request gets a pointer to these fields, so they are declared first and outlive it.
  Fields f;
  f.set("Content-Type", contentType);
  Request req(nullptr, "POST", "/", 11, &f, "");
  req.setBodyForTest(body);
  Parsed out;
  auto r = MultipartReader::create(req, limit);
  if (!r) {
    out.error = r.error().message();
    return out;
  }
  for (;;) {
    auto p = r->next();
    if (!p) {
      out.error = p.error().message();
      return out;
    }
    // An empty optional is the regular end, distinct from the error handled above.
    if (!p->has_value()) return out;
    std::string data;
    char buf[7];  // small reads cross the boundary in every possible place
    for (;;) {
      auto n = r->read(buf, sizeof buf);
      if (!n) {
        out.error = n.error().message();
        return out;
      }
      if (*n == 0) break;
      data.append(buf, *n);
    }
    // Reached once the part is drained, so a body that breaks off inside a part reports the error
    // without that part.
    out.parts.emplace_back(**p, data);
  }
}

}  // namespace

TEST(Multipart, PartsFieldsAndFiles) {
  // The second part holds two near misses: one lacks the final x, the other has a single hyphen
  // after the boundary. Its data ends in two line breaks, of which the last belongs to the
  // delimiter, so the expected text keeps one.
  std::string body =
      "preamble is ignored\r\n"
      "--AaB03x\r\n"
      "Content-Disposition: form-data; name=\"note\"\r\n\r\n"
      "hello\r\n"
      "--AaB03x\r\n"
      "Content-Disposition: form-data; name=\"image\"; filename=\"photo \\\"1\\\".JPG\"\r\n"
      "Content-Type: image/jpeg\r\n\r\n"
      "\r\n--AaB03 almost a boundary\r\n--AaB03x- not one either\r\n\r\n"
      "--AaB03x\r\n"
      "Content-Disposition: form-data; name=\"empty\"\r\n\r\n"
      "\r\n--AaB03x--\r\nepilogue";
  auto p = parse("multipart/form-data; boundary=AaB03x", body);
  ASSERT_FALSE(p.error) << p.error.value_or("");
  ASSERT_EQ(p.parts.size(), 3u);
  EXPECT_EQ(p.parts[0].first.name, "note");
  EXPECT_EQ(p.parts[0].second, "hello");
  EXPECT_EQ(p.parts[1].first.name, "image");
  EXPECT_EQ(p.parts[1].first.filename, "photo \"1\".JPG");
  EXPECT_EQ(p.parts[1].first.contentType, "image/jpeg");
  EXPECT_EQ(p.parts[1].second, "\r\n--AaB03 almost a boundary\r\n--AaB03x- not one either\r\n");
  EXPECT_EQ(p.parts[2].second, "");
  // A quoted boundary parameter.
  auto q = parse("multipart/form-data; boundary=\"AaB03x\"", body);
  EXPECT_EQ(q.parts.size(), 3u);
}

TEST(Multipart, Refusals) {
  struct Case {
    std::string contentType, body;
    // Set per case so that one rule fires at a time: 5000 bytes break a limit of 1024, while 20000
    // header bytes stay far below 1 << 20 and meet the header limit instead.
    size_t limit;
    std::string want;
  } cases[] = {
      {"application/json", "{}", 1024, "request Content-Type isn't multipart/form-data"},
      {"multipart/form-data", "", 1024, "no multipart boundary param in Content-Type"},
      {"multipart/form-data; boundary=b", "--b\r\nContent-Disposition: form-data; name=\"x\"\r\n\r\nno end",
       1024, "multipart: unexpected EOF"},
      {"multipart/form-data; boundary=b", "no boundary at all", 1024, "multipart: NextPart: EOF"},
      {"multipart/form-data; boundary=b", "--b\r\n\r\n" + std::string(5000, 'x') + "\r\n--b--", 1024,
       "http: request body too large"},
      {"multipart/form-data; boundary=b", "--b\r\n" + std::string(20000, 'h'), 1 << 20,
       "multipart: part headers too large"},
      {"multipart/form-data; boundary=b", "--b junk\r\n\r\n\r\n--b--", 1024,
       "multipart: expecting a new Part; got line \" junk\""},
  };
  for (const auto& c : cases) {
    auto p = parse(c.contentType, c.body, c.limit);
    ASSERT_TRUE(p.error) << c.body.substr(0, 40);
    EXPECT_EQ(*p.error, c.want) << c.body.substr(0, 40);
  }
}

TEST(Multipart, FuzzCorpusReplays) {
  auto dir = std::filesystem::path(hostdeck::test::sourceDir()) / "tests/fuzz/corpus/multipart";
  size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    std::ifstream f(e.path(), std::ios::binary);
    std::string data((std::istreambuf_iterator<char>(f)), {});
    EXPECT_EQ(LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(data.data()), data.size()), 0)
        << e.path();
    ++n;
  }
  // An empty folder would let the loop pass without replaying anything.
  EXPECT_GE(n, 3u);
}
