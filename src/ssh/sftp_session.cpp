/*
 * Turns remote file operations into SFTP requests on one channel, and the replies into results or
 * errors. A simple operation hands the channel a lambda that builds the packet for the id it is
 * given, then passes the reply to a helper that takes either the expected type or a status.
 * Sessions and their open files share the channel through a shared_ptr, so a file keeps the
 * channel object alive after its session is gone. Closing the session closes the client
 * underneath, so close files first if the result of their close matters.
 */
#include <algorithm>
#include <cctype>

#include "ssh/sftp.h"
#include "ssh/sftp_channel.h"

namespace hostdeck::ssh {
namespace {

// A field the server left out becomes zero: no size gives 0 and no mtime gives the epoch. Without
// permissions neither IsDir nor IsLink can be true, so such an entry is handled like a plain file.
FileInfo infoOf(const sftp::Attrs& a) {
  FileInfo f;
  f.Size = a.size ? static_cast<int64_t>(*a.size) : 0;
  f.Mode = a.permissions.value_or(0);
  f.ModTime = std::chrono::system_clock::time_point(std::chrono::seconds(a.mtime.value_or(0)));
  f.IsDir = a.isDir();
  f.IsLink = a.isLink();
  return f;
}

Result<FileInfo> attrsReply(const Result<sftp::Reply>& r) {
  if (!r) return r.error();
  if (r->type == sftp::ATTRS) return infoOf(r->attrs);
  // An OK status is still a failure here, since the caller would have no attributes to return. A
  // failing status is passed on as it is.
  auto st = SftpChannel::statusOf(*r);
  return st ? Error("sftp: no attributes in the reply") : st.error();
}

Status statusReply(const Result<sftp::Reply>& r) {
  if (!r) return r.error();
  return SftpChannel::statusOf(*r);
}

// Pairs a server handle with the channel it was opened on. Only Close and the destructor look at
// closed_, so reads and writes after Close would still be sent with the old handle; callers must
// not make them.
class ChannelFile : public RemoteFile {
 public:
  ChannelFile(std::shared_ptr<SftpChannel> ch, std::string handle)
      : ch_(std::move(ch)), handle_(std::move(handle)) {}
  ~ChannelFile() override {
    // A file nobody closed is closed with a short deadline of its own.
    if (!closed_) (void)Close(Context::withTimeout(Context::background(), std::chrono::seconds(5)));
  }

  Result<size_t> WriteAt(const Context& ctx, std::string_view data, uint64_t offset) override {
    if (auto st = ch_->writeAt(ctx, handle_, offset, data); !st) return st.error();
    return data.size();
  }
  Result<FileInfo> Stat(const Context& ctx) override {
    return attrsReply(
        ch_->call(ctx, [&](uint32_t id) { return sftp::handlePacket(sftp::FSTAT, id, handle_); }));
  }
  Status ReadAll(const Context& ctx, uint64_t offset,
                 const std::function<Status(std::string_view)>& out) override {
    return ch_->readAll(ctx, handle_, offset, out);
  }
  Status Close(const Context& ctx) override {
    if (closed_) return {};
    // Set before the request goes out, so the close is attempted once even if it fails, and the
    // destructor does not send a second one.
    closed_ = true;
    return ch_->closeHandle(ctx, handle_);
  }

 private:
  std::shared_ptr<SftpChannel> ch_;
  std::string handle_;
  bool closed_ = false;
};

std::string joinPath(const std::string& dir, const std::string& name) {
  if (!dir.empty() && dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

// Owns the client connection, while the channel is shared with the files it opens. Composite
// operations such as List and Remove are built from readDir and single requests, so they are not
// atomic on the server.
class ChannelSession : public SFTP {
 public:
  ChannelSession(std::shared_ptr<Client> client, std::shared_ptr<SftpChannel> ch)
      : client_(std::move(client)), ch_(std::move(ch)) {}
  ~ChannelSession() override { (void)Close(); }

  // Every entry of a directory but "." and "..", with the attributes of the entries themselves.
  Result<std::vector<sftp::NameEntry>> readDir(const Context& ctx, const std::string& path) {
    auto h = ch_->call(ctx, [&](uint32_t id) { return sftp::pathPacket(sftp::OPENDIR, id, path); });
    if (!h) return h.error();
    // The only useful answer is a handle. Even an OK status is an error, because there would be
    // nothing to read from.
    if (h->type != sftp::HANDLE) {
      auto st = SftpChannel::statusOf(*h);
      return st ? Error("sftp: no handle for " + path) : st.error();
    }
    std::vector<sftp::NameEntry> out;
    // Starts as success. The loop records its error here and breaks instead of returning, so that
    // the directory handle is closed on every way out.
    Status failure;
    size_t emptyPages = 0;
    for (;;) {
      auto page = ch_->call(ctx, [&](uint32_t id) { return sftp::handlePacket(sftp::READDIR, id, h->data); });
      if (!page) {
        failure = page.error();
        break;
      }
      if (page->type == sftp::STATUS) {
        // End of file is the normal end of a listing, so it leaves failure untouched; another
        // status is recorded as the error.
        if (page->code != sftp::END_OF_FILE) failure = SftpChannel::statusOf(*page);
        break;
      }
      if (page->type != sftp::NAME) {
        failure = Error("sftp: unexpected reply to a directory read");
        break;
      }
      // A hostile or broken server must not keep a listing going for ever or fill memory.
      emptyPages = page->names.empty() ? emptyPages + 1 : 0;
      // A page with names resets the count, so only an unbroken run of empty pages ends the
      // listing.
      if (emptyPages > SftpChannel::kMaxEmptyReplies) {
        failure = Error("sftp: the server keeps answering the directory read with nothing");
        break;
      }
      for (auto& n : page->names)
        if (n.filename != "." && n.filename != "..") out.push_back(std::move(n));
      // Checked after a whole page is added, so the list may pass the limit by part of one page
      // before the listing fails. Nothing partial is returned.
      if (out.size() > SftpChannel::kMaxListingEntries) {
        failure = Error("目录条目过多（超过 " + std::to_string(SftpChannel::kMaxListingEntries) + " 个）");
        break;
      }
    }
    (void)ch_->closeHandle(ctx, h->data);
    if (!failure) return failure.error();
    return out;
  }

  Result<std::vector<SFTPFile>> List(const Context& ctx, const std::string& path) override {
    auto entries = readDir(ctx, path);
    if (!entries) return entries.error();
    std::vector<SFTPFile> files;
    files.reserve(entries->size());
    for (auto& e : *entries) {
      FileInfo f = infoOf(e.attrs);
      // Keeps only the permission bits: 0100644 becomes 0644 and 0040755 becomes 0755. The file
      // type survives in IsDir.
      files.push_back(SFTPFile{e.filename, f.Size, f.Mode & 0777, f.ModTime, f.IsDir, ""});
    }
    sortListing(files);
    return files;
  }

  Status Mkdir(const Context& ctx, const std::string& path) override {
    return statusReply(ch_->call(ctx, [&](uint32_t id) { return sftp::mkdirPacket(id, path); }));
  }

  Status removeOne(const Context& ctx, const std::string& path, bool dir) {
    return statusReply(ch_->call(
        ctx, [&](uint32_t id) { return sftp::pathPacket(dir ? sftp::RMDIR : sftp::REMOVE, id, path); }));
  }

  // Deletes a file, a link or a whole tree. The first failure stops the work, and what was already
  // deleted stays deleted.
  Status Remove(const Context& ctx, const std::string& path) override {
    // Lstat rather than Stat, so a link to a directory is removed as a link and its target's
    // contents are left alone.
    auto top = Lstat(ctx, path);
    if (!top) return top.error();
    if (!top->IsDir) return removeOne(ctx, path, false);
    // Pre-order walk without following links: files go at once, directories after everything below them.
    std::vector<std::string> dirs;
    std::vector<std::string> todo{path};
    while (!todo.empty()) {
      std::string dir = std::move(todo.back());
      todo.pop_back();
      auto entries = readDir(ctx, dir);
      if (!entries) return entries.error();
      for (auto& e : *entries) {
        std::string p = joinPath(dir, e.filename);
        if (e.attrs.isDir()) {
          dirs.push_back(p);
          todo.push_back(p);
        } else if (auto st = removeOne(ctx, p, false); !st) {
          return st;
        }
      }
    }
    // A directory enters dirs before its children are found, so walking backwards removes children
    // first. For /a holding b, which holds c, dirs is /a/b, /a/b/c; c goes first, then b, and /a
    // itself last.
    for (auto it = dirs.rbegin(); it != dirs.rend(); ++it) {
      if (auto st = removeOne(ctx, *it, true); !st) return st;
    }
    return removeOne(ctx, path, true);
  }

  Status Rename(const Context& ctx, const std::string& from, const std::string& to) override {
    return statusReply(ch_->call(ctx, [&](uint32_t id) { return sftp::renamePacket(id, from, to); }));
  }

  Status ReplaceRename(const Context& ctx, const std::string& from, const std::string& to) override {
    // Without the extension this falls back to the plain rename, and whether an existing target is
    // replaced is then up to the server.
    if (!ch_->hasExtension(sftp::kPosixRename)) return Rename(ctx, from, to);
    return statusReply(ch_->call(ctx, [&](uint32_t id) { return sftp::posixRenamePacket(id, from, to); }));
  }

  Result<std::pair<std::unique_ptr<RemoteFile>, int64_t>> OpenReader(const Context& ctx,
                                                                     const std::string& path) override {
    auto f = OpenFile(ctx, path, sftp::kRead);
    if (!f) return f.error();
    // Asks through the open handle, so the size belongs to the file that was opened even if the
    // path has since come to name another one.
    auto info = (*f)->Stat(ctx);
    if (!info) {
      (void)(*f)->Close(ctx);
      return info.error();
    }
    return std::make_pair(std::move(*f), info->Size);
  }

  Result<std::unique_ptr<RemoteFile>> CreateWriter(const Context& ctx, const std::string& path) override {
    // No exclusive flag is given, so an existing file is accepted and emptied instead of causing
    // an error.
    return OpenFile(ctx, path, sftp::kWrite | sftp::kCreate | sftp::kTruncate);
  }

  Result<FileInfo> Stat(const Context& ctx, const std::string& path) override {
    return attrsReply(ch_->call(ctx, [&](uint32_t id) { return sftp::pathPacket(sftp::STAT, id, path); }));
  }

  Result<std::string> RealPath(const Context& ctx, const std::string& path) override {
    auto r = ch_->call(ctx, [&](uint32_t id) { return sftp::pathPacket(sftp::REALPATH, id, path); });
    if (!r) return r.error();
    // Exactly one non-empty name counts as an answer; otherwise the status decides which error is
    // returned.
    if (r->type == sftp::NAME && r->names.size() == 1 && !r->names[0].filename.empty())
      return r->names[0].filename;
    auto st = SftpChannel::statusOf(*r);
    return st ? Error("sftp: no path in the reply") : st.error();
  }

  Result<FileInfo> Lstat(const Context& ctx, const std::string& path) override {
    return attrsReply(ch_->call(ctx, [&](uint32_t id) { return sftp::pathPacket(sftp::LSTAT, id, path); }));
  }

  Result<std::unique_ptr<RemoteFile>> OpenFile(const Context& ctx, const std::string& path,
                                               uint32_t flags) override {
    auto h = ch_->openFile(ctx, path, flags);
    if (!h) return h.error();
    return std::unique_ptr<RemoteFile>(new ChannelFile(ch_, std::move(*h)));
  }

  Status Chmod(const Context& ctx, const std::string& path, uint32_t mode) override {
    sftp::Attrs a;
    // Only the permissions are filled in, so the request does not ask to change size, owner or
    // times.
    a.permissions = mode;
    return statusReply(ch_->call(ctx, [&](uint32_t id) { return sftp::setstatPacket(id, path, a); }));
  }

  Status Close() override {
    // Dropping the pointer makes a second Close do nothing, which the destructor relies on after
    // an explicit call.
    if (client_) client_->Close();
    client_.reset();
    return {};
  }

 private:
  std::shared_ptr<Client> client_;
  std::shared_ptr<SftpChannel> ch_;
};

}  // namespace

// Puts folders first, then orders by name without regard to case. The sort is stable, so names
// differing only in case keep the order they came in.
void sortListing(std::vector<SFTPFile>& files) {
  auto lower = [](const std::string& s) {
    std::string l = s;
    // The cast to unsigned char is needed because tolower is undefined for negative values, which
    // bytes of UTF-8 names can be.
    for (auto& c : l) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return l;
  };
  std::stable_sort(files.begin(), files.end(), [&](const SFTPFile& a, const SFTPFile& b) {
    if (a.IsDir != b.IsDir) return a.IsDir;
    return lower(a.Name) < lower(b.Name);
  });
}

// Takes over the client: on failure it is closed here, on success the session closes it. The
// client must not be null. It is moved only after the channel is open, since the failure path
// still uses it.
Result<std::unique_ptr<SFTP>> newSftpSession(std::shared_ptr<Client> client, const Context& ctx) {
  auto ch = SftpChannel::open(client, ctx);
  if (!ch) {
    client->Close();
    return ch.error();
  }
  return std::unique_ptr<SFTP>(new ChannelSession(std::move(client), std::move(*ch)));
}

}  // namespace hostdeck::ssh
