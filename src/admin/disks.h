#pragma once
// The block devices of a server (one listing script: disks, partitions, filesystems, mounts, usage, free
// space and what may be done to each) and the operations that change them: mount and unmount (optionally in
// /etc/fstab), format, a new partition table, and creating, growing and deleting partitions. Every operation
// takes a listing read at the start of its request and refuses on its guards before anything is sent;
// changes run as root (directly, or through password-less sudo). Every value that reaches a command is
// validated and single-quoted as one shell word.
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "ssh/service.h"

namespace hostdeck::admin::disks {

struct Device {
  std::string name, type;
  uint64_t size_bytes = 0, start_sector = 0;
  std::string part_table;
  uint64_t free_bytes = 0;
  std::string model, fstype, label, uuid, parent, mount_point;
  double total_gb = 0, used_gb = 0, free_gb = 0, used_percent = 0;
  bool mountable = false, formattable = false, deletable = false, extendable = false;
  uint64_t max_extend_bytes = 0;
  bool isProtected = false, in_fstab = false;

  // From /sys/class/block, in 512-byte sectors; 0 when unknown (sizeSectors) or startKnown false.
  uint64_t sizeSectors = 0;
  bool startKnown = false;

  OrderedJson toJSON() const;
};

// One listing of a server's devices ("Status" of the listing; named apart from the error status).
struct DiskStatus {
  std::string user;
  bool can_sudo = false;
  std::map<std::string, bool> format_tools;    // ext4, xfs, btrfs -> the mkfs tool exists
  std::optional<std::vector<Device>> devices;  // nullopt when the listing found none
  std::string error;
  OrderedJson toJSON() const;

  const Device* find(std::string_view name) const;
  // The devices whose parent is `name`.
  std::vector<const Device*> children(std::string_view name) const;
  // True when `ancestor` is on `d`'s parent chain.
  bool descendsFrom(const Device& d, std::string_view ancestor) const;
};

inline constexpr const char* kProtectedMountPoints[] = {"/",     "/boot", "/boot/efi", "/etc", "/usr",
                                                        "/proc", "/sys",  "/dev",      "/run"};
bool isProtectedMountPoint(std::string_view mountPoint);

// --- Listing

extern const char* const kListScript;
// Pieces of the listing's output, each a pure function of its section.
std::map<std::string, bool> parseFormatTools(std::string_view text);
std::vector<Device> parseLSBLK(std::string_view text);
std::map<std::string, std::string> parsePTType(std::string_view text);
struct Usage {
  double total_gb = 0, used_gb = 0, free_gb = 0, used_percent = 0;
};
std::map<std::string, Usage> parseDF(std::string_view text);
std::vector<std::pair<std::string, std::string>> parseFSTAB(std::string_view text);  // (source, mount point)
struct SysBlock {
  uint64_t size = 0, start = 0;
  bool startKnown = false;
};
std::map<std::string, SysBlock> parseSysBlock(std::string_view text);
// The whole listing from the script's output.
DiskStatus parseListing(std::string_view output);
Result<DiskStatus> List(const Context& ctx, ssh::CommandRunner& r);

// --- Requests and their rules

struct MountRequest {
  std::string name, mount_point;
  bool persistent = false;
  void readJSON(JsonReader& r);
};
struct UnmountRequest {
  std::string name, mount_point;
  void readJSON(JsonReader& r);
};
struct FormatRequest {
  std::string name, fstype, mount_point;
  bool persistent = false;
  void readJSON(JsonReader& r);
};
struct InitPartitionTableRequest {
  std::string disk, part_table;
  void readJSON(JsonReader& r);
};
struct CreatePartitionRequest {
  std::string disk;
  double size_gb = 0;
  std::string size_mode, part_table, fstype, mount_point;
  bool persistent = false;
  void readJSON(JsonReader& r);
};
struct ResizePartitionRequest {
  std::string name, size_mode;
  double size_gb = 0;
  void readJSON(JsonReader& r);
};

hostdeck::Status validateMountPoint(std::string_view mountPoint);
hostdeck::Status validateFSType(std::string_view fstype);
std::string normalizePartTable(std::string_view table);
hostdeck::Status validatePartTable(std::string_view table);
Result<int> partitionNumber(std::string_view name);

// --- Commands

std::string fstabLine(const Device& d, std::string_view mountPoint, std::string_view fstype);
// " && { grep -qF -- LINE /etc/fstab || printf '%s\n' LINE >> /etc/fstab; }"
std::string addFstabPiece(std::string_view line);
std::string removeFstabCommand(const Device& d);
std::string rereadPartitionTableCommand(std::string_view device);
std::string mkfsCommand(std::string_view fstype, std::string_view device);
std::string friendlyPartitionError(const std::string& message);
std::string friendlyResizeError(const std::string& message);

// Sends `command` as root: as is for root, through "sudo -n sh -c" for a password-less sudoer; otherwise
// refuses without sending anything.
hostdeck::Status runPrivileged(const Context& ctx, ssh::CommandRunner& r, const std::string& command,
                               std::chrono::milliseconds timeout, const DiskStatus& listing);

// --- Operations, each against the listing read at the start of its request.

hostdeck::Status Mount(const Context& ctx, ssh::CommandRunner& r, const DiskStatus& listing,
                       const MountRequest& req);
hostdeck::Status Unmount(const Context& ctx, ssh::CommandRunner& r, const DiskStatus& listing,
                         const UnmountRequest& req);
hostdeck::Status Format(const Context& ctx, ssh::CommandRunner& r, const DiskStatus& listing,
                        const FormatRequest& req);
hostdeck::Status InitPartitionTable(const Context& ctx, ssh::CommandRunner& r, const DiskStatus& listing,
                                    const InitPartitionTableRequest& req);
// Lists the devices again after fdisk to find the new partition, then formats it when asked.
hostdeck::Status CreatePartition(const Context& ctx, ssh::CommandRunner& r, const DiskStatus& listing,
                                 const CreatePartitionRequest& req);
hostdeck::Status ResizePartition(const Context& ctx, ssh::CommandRunner& r, const DiskStatus& listing,
                                 const ResizePartitionRequest& req);
hostdeck::Status DeletePartition(const Context& ctx, ssh::CommandRunner& r, const DiskStatus& listing,
                                 std::string_view name);

}  // namespace hostdeck::admin::disks
