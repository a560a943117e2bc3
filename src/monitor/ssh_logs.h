#pragma once
// Who logged in over SSH, or tried to: sshd's accepted and failed authentications collected from the journal
// and the classic log files (or one rotated archive), parsed into records, cached for a minute per query and
// served filtered and paged. The logs are readable by root only; nothing is escalated.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "ssh/service.h"

namespace hostdeck::monitor {

using UnixSeconds = int64_t;

// The zone a server writes its log times in: a fixed offset, or (nullopt) this machine's local zone.
using LogZone = std::optional<int>;  // seconds east of UTC

struct SSHLoginRecord {
  UnixSeconds time = 0;
  std::string ip, user;
  bool success = false;
};

// Collects records without duplicates across the journal and the files.
class SSHRecordSet {
 public:
  enum class Source { Journal, File };
  // Adds the record the message describes; false when it matches no login pattern or was a duplicate.
  bool append(UnixSeconds t, std::string_view message, Source from);
  // Newest first.
  std::vector<SSHLoginRecord> take();

 private:
  std::vector<SSHLoginRecord> recs_;
  std::map<std::string, int> sources_;  // identity -> bit per source it came from
};

// The user and address of a login message, and whether it succeeded; nullopt when it is none.
std::optional<SSHLoginRecord> matchLoginMessage(std::string_view message);

// A journal line of `journalctl -o short-iso`; a file line (ISO, "date time" or classic syslog form).
// `now` places classic lines, which carry no year.
void parseJournalLine(std::string_view line, LogZone zone, SSHRecordSet& out);
void parseFileLine(std::string_view line, LogZone zone, std::chrono::system_clock::time_point now,
                   SSHRecordSet& out);

// "+0530" style offsets of `date +%z`; nullopt (local) for anything else.
LogZone sshLogTimeLocation(std::string_view tz);
// "journalctl", "auth.log" or both joined by "+".
std::string sshLogSource(std::string_view sources);
// A rotated log file name (auth.log.1, secure-20240501.gz, ...) or "" when the name is not one.
std::string SanitizeSSHLogArchive(std::string_view name);

struct LogBounds {
  std::optional<UnixSeconds> from, to;
};
std::string sshLoginLogScript(const LogBounds& b, const std::string& archive);
// RFC 3339 to the second; or local "2024-05-01T10:30" / "2024-05-01 10:30"; nullopt otherwise.
std::optional<UnixSeconds> parseLogTimeParam(std::string_view text);

struct SSHLogCacheEntry {
  std::chrono::steady_clock::time_point fetchedAt;
  std::vector<SSHLoginRecord> recs;  // newest first
  std::string source, errMsg;
};

// Largest script output read; the whole log is streamed up to it.
inline constexpr size_t kMaxLogOutput = 64 << 20;

SSHLogCacheEntry collectSSHLoginRecords(
    const Context& ctx, ssh::CommandRunner& r, const LogBounds& b, const std::string& archive,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());
// The records of a finished script output (what collectSSHLoginRecords does after the command).
SSHLogCacheEntry parseSSHLogOutput(std::string_view output, const Status& status, const std::string& archive,
                                   std::chrono::system_clock::time_point now);

struct LogPage {
  std::string status;  // "success", "fail", or anything for all
  int64_t page = 1, pageSize = 50;
};
OrderedJson pageSSHLoginLogs(const SSHLogCacheEntry& e, const LogBounds& b, const LogPage& p);

inline constexpr const char* kNeedRoot = "权限不足，请使用root权限登录";

struct SSHLogArchivesResult {
  std::vector<std::string> archives;
  std::string error;
  OrderedJson toJSON() const;
};
SSHLogArchivesResult CollectSSHLogArchives(const Context& ctx, ssh::CommandRunner& r);

class SSHLoginLogStore {
 public:
  explicit SSHLoginLogStore(std::chrono::milliseconds ttl = std::chrono::seconds(60), size_t maxKeys = 128)
      : ttl_(ttl), maxKeys_(maxKeys) {}
  using Collect = std::function<SSHLogCacheEntry()>;
  // The entry for `key`, collected afresh when absent, expired or forced.
  SSHLogCacheEntry get(const std::string& key, bool force, const Collect& collect);
  static std::string key(const std::string& monitorKey, const LogBounds& b, const std::string& archive);

 private:
  std::optional<SSHLogCacheEntry> lookup(const std::string& key);
  void put(const std::string& key, SSHLogCacheEntry e);

  std::chrono::milliseconds ttl_;
  size_t maxKeys_;
  std::mutex mu_;
  std::map<std::string, SSHLogCacheEntry> entries_;
};

}  // namespace hostdeck::monitor
