#pragma once
// Archives made with libzip itself, entry by entry with optional Unix modes, so that tests can write what
// the program never would (links, names climbing out, bombs).
#include <zip.h>

#include <fstream>
#include <iterator>
#include <string>
#include <tuple>
#include <vector>

#include "support/peers.h"

namespace hostdeck::test {

// (name, contents, Unix mode or 0) entries.
inline std::string zipWithModes(const std::vector<std::tuple<std::string, std::string, uint32_t>>& entries) {
  TempDir tmp("hostdeck-zip");
  std::string path = (tmp.path() / "a.zip").string();
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  std::vector<std::string> held;
  held.reserve(entries.size());
  for (const auto& [name, data, mode] : entries) {
    held.push_back(data);
    zip_source_t* src = zip_source_buffer(z, held.back().data(), held.back().size(), 0);
    zip_int64_t i = zip_file_add(z, name.c_str(), src, ZIP_FL_ENC_UTF_8);
    if (mode != 0) zip_file_set_external_attributes(z, i, 0, ZIP_OPSYS_UNIX, mode << 16);
  }
  zip_close(z);
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace hostdeck::test
