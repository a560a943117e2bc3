/*
 * Reads and builds ZIP archives wholly in memory through libzip. Opening copies the input and
 * lists the entries' names and Unix types up front; contents are unpacked one entry at a time on
 * request. Writing has a fixed order: the constructor opens an archive over a growable buffer,
 * adding only queues data, and finishing compresses it and reads the buffer back. A failure in the
 * writer's constructor is held and reported by later calls.
 */
#include "plugins/zip.h"

#include <sys/stat.h>
#include <zip.h>

#include <cstring>

namespace hostdeck::plugins {

namespace {

std::string zipErrorText(zip_error_t* err) {
  std::string text = zip_error_strerror(err);
  zip_error_fini(err);
  return text;
}

}  // namespace

bool ZipEntry::isSymlink() const {
  return (unixMode & S_IFMT) == S_IFLNK;
}

bool ZipEntry::isSpecial() const {
  uint32_t type = unixMode & S_IFMT;
  // Type 0 passes as ordinary, since entries not marked as made on Unix carry no type bits.
  return type != 0 && type != S_IFREG && type != S_IFDIR;
}

Result<ZipReader> ZipReader::Open(std::string_view bytes) {
  ZipReader r;
  // The source borrows this buffer instead of copying it. Holding the string by pointer keeps its
  // address fixed when the reader is moved.
  r.bytes_ = std::make_unique<std::string>(bytes);
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* src = zip_source_buffer_create(r.bytes_->data(), r.bytes_->size(), 0, &err);
  if (src == nullptr) return Error(zipErrorText(&err));
  r.archive_ = zip_open_from_source(src, ZIP_RDONLY | ZIP_CHECKCONS, &err);
  if (r.archive_ == nullptr) {
    // A failed open leaves the source with the caller; a successful one passes it to the archive.
    zip_source_free(src);
    return Error(zipErrorText(&err));
  }
  zip_error_fini(&err);
  zip_int64_t n = zip_get_num_entries(r.archive_, 0);
  r.entries_.reserve(n > 0 ? static_cast<size_t>(n) : 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    const char* name = zip_get_name(r.archive_, i, ZIP_FL_ENC_GUESS);
    if (name == nullptr) return Error(zip_strerror(r.archive_));
    ZipEntry e;
    e.name = name;
    e.folder = !e.name.empty() && e.name.back() == '/';
    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(r.archive_, i, 0, &opsys, &attributes) == 0 &&
        opsys == ZIP_OPSYS_UNIX) {
      // The upper 16 bits hold the Unix mode: 0xA1FF0000 gives 0xA1FF, whose type bits 0xA000 mark
      // a symbolic link.
      e.unixMode = attributes >> 16;
    }
    r.entries_.push_back(std::move(e));
  }
  return r;
}

ZipReader::ZipReader(ZipReader&& o) noexcept
    : bytes_(std::move(o.bytes_)), archive_(o.archive_), entries_(std::move(o.entries_)) {
  o.archive_ = nullptr;
}

ZipReader& ZipReader::operator=(ZipReader&& o) noexcept {
  if (this != &o) {
    // Discarded before bytes_ is replaced, because the old archive still refers to the old buffer.
    if (archive_ != nullptr) zip_discard(archive_);
    bytes_ = std::move(o.bytes_);
    archive_ = o.archive_;
    entries_ = std::move(o.entries_);
    o.archive_ = nullptr;
  }
  return *this;
}

ZipReader::~ZipReader() {
  if (archive_ != nullptr) zip_discard(archive_);
}

Result<std::string> ZipReader::Read(size_t index, size_t limit) const {
  zip_file_t* f = zip_fopen_index(archive_, index, 0);
  if (f == nullptr) return Error(zip_strerror(archive_));
  std::string out;
  char buf[64 << 10];
  for (;;) {
    zip_int64_t n = zip_fread(f, buf, sizeof buf);
    if (n < 0) {
      std::string why = zip_file_strerror(f);
      zip_fclose(f);
      return Error(why);
    }
    if (n == 0) break;
    // Counts bytes actually unpacked, before appending them: with a limit of 100000, 65536 bytes
    // followed by 34465 would make 100001 and fail, while exactly 100000 passes.
    if (out.size() + static_cast<size_t>(n) > limit) {
      zip_fclose(f);
      return Error("entry too large", std::string(kZipEntryTooLarge));
    }
    out.append(buf, static_cast<size_t>(n));
  }
  zip_fclose(f);
  return out;
}

ZipWriter::ZipWriter() {
  zip_error_t err;
  zip_error_init(&err);
  source_ = zip_source_buffer_create(nullptr, 0, 0, &err);
  if (source_ == nullptr) {
    error_ = zipErrorText(&err);
    return;
  }
  zip_source_keep(source_);  // read back after the archive is closed
  archive_ = zip_open_from_source(source_, ZIP_TRUNCATE, &err);
  if (archive_ == nullptr)
    error_ = zipErrorText(&err);
  else
    zip_error_fini(&err);
}

ZipWriter::~ZipWriter() {
  if (archive_ != nullptr) zip_discard(archive_);
  if (source_ != nullptr) zip_source_free(source_);
}

Status ZipWriter::Add(const std::string& name, std::string data) {
  if (archive_ == nullptr) return Error(error_.empty() ? "archive already finished" : error_);
  // The archive reads this string as late as zip_close, so its address must hold: growing the
  // vector moves the pointers, not the strings.
  auto& held = data_.emplace_back(std::make_unique<std::string>(std::move(data)));
  zip_source_t* src = zip_source_buffer(archive_, held->data(), held->size(), 0);
  if (src == nullptr) return Error(zip_strerror(archive_));
  // A name added twice replaces the earlier entry.
  zip_int64_t idx = zip_file_add(archive_, name.c_str(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
  if (idx < 0) {
    zip_source_free(src);
    return Error(zip_strerror(archive_));
  }
  if (zip_set_file_compression(archive_, idx, ZIP_CM_DEFLATE, 0) != 0) return Error(zip_strerror(archive_));
  return {};
}

Result<std::string> ZipWriter::Finish() {
  if (archive_ == nullptr) return Error(error_.empty() ? "archive already finished" : error_);
  if (zip_close(archive_) != 0) {
    std::string why = zip_strerror(archive_);
    // A failed zip_close leaves the archive open, so it is discarded here; the null pointer keeps
    // the destructor from discarding it again.
    zip_discard(archive_);
    archive_ = nullptr;
    return Error(why);
  }
  archive_ = nullptr;
  data_.clear();
  std::string out;
  if (zip_source_open(source_) != 0) return Error(zip_error_strerror(zip_source_error(source_)));
  char buf[64 << 10];
  for (;;) {
    zip_int64_t n = zip_source_read(source_, buf, sizeof buf);
    if (n < 0) {
      std::string why = zip_error_strerror(zip_source_error(source_));
      zip_source_close(source_);
      return Error(why);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  zip_source_close(source_);
  return out;
}

}  // namespace hostdeck::plugins
