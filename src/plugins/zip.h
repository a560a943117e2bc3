#pragma once
// ZIP archives in memory, through libzip: reading the entries of an archive's bytes, each through a byte
// limit whatever size its header claims, and writing deflated entries into new archive bytes.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

struct zip;
struct zip_source;

namespace hostdeck::plugins {

// Error kind of an entry holding more bytes than the reader was allowed to take.
inline constexpr std::string_view kZipEntryTooLarge = "zip-entry-too-large";

struct ZipEntry {
  std::string name;     // as stored (UTF-8 when the archive says so, else the raw bytes)
  bool folder = false;  // the name ends with "/"
  // Unix file type bits of the entry when the archive was made on Unix (0 otherwise): links and other
  // special files are recognised by them.
  uint32_t unixMode = 0;
  bool isSymlink() const;
  // A link, a device, a pipe or a socket.
  bool isSpecial() const;
};

class ZipReader {
 public:
  // Opens the archive held in `bytes`; the reader keeps a copy.
  static Result<ZipReader> Open(std::string_view bytes);
  ZipReader(ZipReader&&) noexcept;
  ZipReader& operator=(ZipReader&&) noexcept;
  ~ZipReader();

  const std::vector<ZipEntry>& entries() const { return entries_; }
  // Entry `index`'s contents, at most `limit` bytes; more fails with kind kZipEntryTooLarge.
  Result<std::string> Read(size_t index, size_t limit) const;

 private:
  ZipReader() = default;
  std::unique_ptr<std::string> bytes_;
  zip* archive_ = nullptr;
  std::vector<ZipEntry> entries_;
};

class ZipWriter {
 public:
  ZipWriter();
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;
  ~ZipWriter();

  // Adds a deflated file entry named `name` (slash-separated) holding `data`.
  Status Add(const std::string& name, std::string data);
  // The finished archive's bytes; the writer is done afterwards.
  Result<std::string> Finish();

 private:
  zip_source* source_ = nullptr;
  zip* archive_ = nullptr;
  // Entry contents must outlive the archive until it is written.
  std::vector<std::unique_ptr<std::string>> data_;
  std::string error_;
};

}  // namespace hostdeck::plugins
