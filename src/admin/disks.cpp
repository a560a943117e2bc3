/*
 * Reads a host's block devices with one shell script, works out which actions each device allows,
 * and builds the shell commands that mount, format, partition, resize and delete. List runs the
 * script, parseListing splits its marked sections and hands each to its own parser, and
 * buildStatus joins the results into a DiskStatus. An operation takes such a listing from its
 * caller, refuses on what the listing shows, then chains its steps with && and passes them to
 * runPrivileged. No state is kept between calls, so the guards are only as fresh as the listing
 * given. CreatePartition lists again by itself, because it has to find the partition it just made.
 */
#include "admin/disks.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include <re2/re2.h>

#include "base/sections.h"
#include "base/strings.h"

namespace hostdeck::admin::disks {

using namespace std::chrono_literals;
using hostdeck::Status;

namespace {

constexpr auto kListTimeout = 20s;
constexpr auto kMountTimeout = 60s;
// Covers the whole chain that formatCommand builds, the optional mount and udev wait included.
// CreatePartition with a filesystem can use three limits in turn: 120 s for fdisk, 20 s for the
// second listing and 120 s for the format.
constexpr auto kFormatTimeout = 120s;
constexpr auto kPartitionTimeout = 120s;
constexpr auto kResizeTimeout = 180s;

// runPrivileged returns this before anything is sent to the host.
constexpr const char* kNoSudo = "当前用户无免密 sudo，无法执行磁盘操作";
// systemd derives mount units from /etc/fstab, so it is told after a change. The `|| true` lets a
// host without systemd pass, and the braces keep that `||` from swallowing failures of earlier
// steps in the && chain.
constexpr const char* kDaemonReload = "{ systemctl daemon-reload 2>/dev/null || true; }";


// The name is quoted together with its /dev/ prefix, so the result is one shell word and can be
// appended to a command as it is.
std::string dev(std::string_view name) {
  return shellQuote("/dev/" + std::string(name));
}

// lsblk reads a filesystem's type and UUID from udev, which learns of a new one only through its own watch on
// the device, some time after mkfs has returned (so a plain "udevadm settle" may find nothing queued yet). A
// change event sent for the device and waited for makes the listing read next see the new filesystem.
std::string udevRefreshCommand(std::string_view name) {
  // When `trigger --settle` fails, as with a udevadm that lacks the option, a plain settle of at
  // most 10 s is tried. The final `true` keeps a host without udevadm from reporting a finished
  // format as failed.
  return "{ udevadm trigger --settle --action=change " + dev(name) +
         " 2>/dev/null || udevadm settle --timeout=10 2>/dev/null || true; }";
}

// The format must take exactly one double. Text beyond 127 bytes is cut off.
std::string printf2(const char* format, double value) {
  char buf[128];
  std::snprintf(buf, sizeof buf, format, value);
  return buf;
}

// Negative numbers and text that parseInt64 refuses become 0, which the code below treats as "size
// unknown".
uint64_t toU64(std::string_view s) {
  auto n = parseInt64(trimSpace(s));
  return n && *n > 0 ? static_cast<uint64_t>(*n) : 0;
}

// std::stod throws on text such as "-", which df prints where it has no figure; that counts as 0
// here.
double toDouble(std::string_view s) {
  try {
    return std::stod(std::string(s));
  } catch (...) {
    return 0;
  }
}

// Regular-expression metacharacters of an extended expression, escaped.
std::string escapeERE(std::string_view s) {
  // The result goes into a `grep -E` pattern that removes fstab lines. Unescaped, the dot in
  // /mnt/a.b would also match /mnt/axb and drop another mount's line.
  std::string out;
  for (char c : s) {
    if (std::string_view(R"(\^$.|?*+()[]{})").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

// An fdisk script fed through printf: the text as one quoted word, with "\n" for each line end.
std::string fdiskPipe(const std::string& input, std::string_view device) {
  // The remote printf turns each "\n" back into a line end. It reads the text as its format, so
  // the input must hold no percent sign and no backslash of its own. The pipeline's status is that
  // of fdisk, so a following && depends on fdisk.
  std::string escaped;
  for (char c : input) escaped += c == '\n' ? std::string("\\n") : std::string(1, c);
  return "printf " + shellQuote(escaped) + " | fdisk " + dev(device);
}

// lsblk shows active swap with the mount point "[SWAP]", so swap in use counts as mounted too.
bool mounted(const Device& d) {
  return !d.mount_point.empty();
}

// The disk's partitions (type "part").
std::vector<const Device*> partitionsOf(const DiskStatus& s, std::string_view disk) {
  // These pointers lead into s.devices and are valid only while that vector is left unchanged.
  std::vector<const Device*> out;
  for (const Device* d : s.children(disk))
    if (d->type == "part") out.push_back(d);
  return out;
}

bool anyPartitionMounted(const DiskStatus& s, std::string_view disk) {
  auto parts = partitionsOf(s, disk);
  return std::any_of(parts.begin(), parts.end(), [](const Device* p) { return mounted(*p); });
}

// Looks at every depth, unlike partitionsOf: a logical volume on sda2 counts for sda2 and for sda.
bool hasDescendant(const DiskStatus& s, std::string_view disk) {
  if (!s.devices) return false;
  return std::any_of(s.devices->begin(), s.devices->end(),
                     [&](const Device& d) { return s.descendsFrom(d, disk); });
}

// The end of the free run after `end` on the disk: its last sector, lowered to the start of the next
// partition.
uint64_t growLimit(const DiskStatus& s, const Device& part, const Device& disk, uint64_t end) {
  // All values are 512-byte sectors and the limit is exclusive. On a 1000-sector disk, a partition
  // ending at 300 with the next one starting at 600 gets 600; without a next one it gets 1000. A
  // neighbour starting exactly at `end` gives `end`, which callers read as no room.
  uint64_t limit = disk.size_bytes / 512;
  for (const Device* other : partitionsOf(s, disk.name)) {
    // The partition is recognised by address, so `part` must be an element of s.devices and not a
    // copy.
    if (other == &part || !other->startKnown) continue;
    if (other->start_sector >= end && other->start_sector < limit) limit = other->start_sector;
  }
  return limit;
}

// Only the first "%s" is replaced and the argument is inserted as plain text, so a percent sign in
// a name is not interpreted.
Error fmtError(const char* format, std::string_view arg) {
  std::string out;
  std::string_view f(format);
  auto at = f.find("%s");
  if (at == std::string_view::npos) return Error(std::string(f));
  out.append(f.substr(0, at)).append(arg).append(f.substr(at + 2));
  return Error(out);
}

}  // namespace

// --- Records

OrderedJson Device::toJSON() const {
  // Empty strings and zero numbers are left out, so a reader must take a missing field as zero or
  // unknown. The mountable, formattable, deletable, protected and in_fstab flags are written even
  // when false, while extendable appears only when true.
  OrderedJson j{{"name", name}, {"type", type}, {"size_bytes", size_bytes}};
  if (start_sector != 0) j["start_sector"] = start_sector;
  if (!part_table.empty()) j["part_table"] = part_table;
  if (free_bytes != 0) j["free_bytes"] = free_bytes;
  if (!model.empty()) j["model"] = model;
  if (!fstype.empty()) j["fstype"] = fstype;
  if (!label.empty()) j["label"] = label;
  if (!uuid.empty()) j["uuid"] = uuid;
  if (!parent.empty()) j["parent"] = parent;
  if (!mount_point.empty()) j["mount_point"] = mount_point;
  if (total_gb != 0) j["total_gb"] = total_gb;
  if (used_gb != 0) j["used_gb"] = used_gb;
  if (free_gb != 0) j["free_gb"] = free_gb;
  if (used_percent != 0) j["used_percent"] = used_percent;
  j["mountable"] = mountable;
  j["formattable"] = formattable;
  j["deletable"] = deletable;
  if (extendable) j["extendable"] = true;
  if (max_extend_bytes != 0) j["max_extend_bytes"] = max_extend_bytes;
  j["protected"] = isProtected;
  j["in_fstab"] = in_fstab;
  return j;
}

OrderedJson DiskStatus::toJSON() const {
  // The keys are added in this fixed order, whereas walking the map would give btrfs first. A tool
  // the listing did not mention is left out, which differs from false.
  OrderedJson tools = OrderedJson::object();
  for (const char* fs : {"ext4", "xfs", "btrfs"})
    if (auto it = format_tools.find(fs); it != format_tools.end()) tools[fs] = it->second;
  OrderedJson j{{"user", user},
                {"can_sudo", can_sudo},
                {"format_tools", tools},
                {"devices", devices ? toJSONList(*devices) : OrderedJson(nullptr)}};
  if (!error.empty()) j["error"] = error;
  return j;
}

// The first entry wins when a name is listed twice, so descendsFrom follows that entry's parent.
// The pointer leads into the devices vector.
const Device* DiskStatus::find(std::string_view name) const {
  if (!devices) return nullptr;
  for (const auto& d : *devices)
    if (d.name == name) return &d;
  return nullptr;
}

// Direct children only. An empty name yields the devices that have no parent.
std::vector<const Device*> DiskStatus::children(std::string_view name) const {
  std::vector<const Device*> out;
  if (!devices) return out;
  for (const auto& d : *devices)
    if (d.parent == name) out.push_back(&d);
  return out;
}

bool DiskStatus::descendsFrom(const Device& d, std::string_view ancestor) const {
  // Climbs by parent name. For a volume on sda2 and the ancestor sda, the first step compares sda2
  // and moves there, and the second finds sda. A device is not its own descendant, and a parent
  // absent from the listing ends the climb with false.
  const Device* at = &d;
  // A listing is a forest; the bound only guards against a cycle in odd output.
  for (size_t hops = 0; at != nullptr && !at->parent.empty() && hops < 64; ++hops) {
    if (at->parent == ancestor) return true;
    at = find(at->parent);
  }
  return false;
}

// Whole strings are compared, so a directory below a listed one is protected only if it is listed
// itself.
bool isProtectedMountPoint(std::string_view mountPoint) {
  for (const char* p : kProtectedMountPoints)
    if (mountPoint == p) return true;
  return false;
}

void MountRequest::readJSON(JsonReader& r) {
  r.field("name", name).field("mount_point", mount_point).field("persistent", persistent);
}
void UnmountRequest::readJSON(JsonReader& r) {
  r.field("name", name).field("mount_point", mount_point);
}
void FormatRequest::readJSON(JsonReader& r) {
  r.field("name", name)
      .field("fstype", fstype)
      .field("mount_point", mount_point)
      .field("persistent", persistent);
}
void InitPartitionTableRequest::readJSON(JsonReader& r) {
  r.field("disk", disk).field("part_table", part_table);
}
void CreatePartitionRequest::readJSON(JsonReader& r) {
  r.field("disk", disk)
      .field("size_gb", size_gb)
      .field("size_mode", size_mode)
      .field("part_table", part_table)
      .field("fstype", fstype)
      .field("mount_point", mount_point)
      .field("persistent", persistent);
}
void ResizePartitionRequest::readJSON(JsonReader& r) {
  r.field("name", name).field("size_mode", size_mode).field("size_gb", size_gb);
}

// --- Listing

// Builtins read /sys (a process per file is felt on a slow server); an empty device has no table to probe.
const char* const kListScript = R"SH(echo '>>USER<<'; id -un
echo '>>SUDO<<'; if [ "$(id -u)" = 0 ]; then echo yes; elif sudo -n true >/dev/null 2>&1; then echo yes; else echo no; fi
echo '>>TOOLS<<'; for fs in ext4 xfs btrfs; do if command -v "mkfs.$fs" >/dev/null 2>&1; then echo "$fs yes"; else echo "$fs no"; fi; done
echo '>>LSBLK<<'; lsblk -P -b -o NAME,TYPE,SIZE,FSTYPE,LABEL,UUID,MOUNTPOINT,PKNAME,MODEL 2>/dev/null
echo '>>PTTYPE<<'; for d in /sys/class/block/*; do [ -e "$d/partition" ] && continue; n=${d##*/}; s=0; { read -r s < "$d/size"; } 2>/dev/null; if [ "$s" = 0 ]; then echo "$n|"; else echo "$n|$(blkid -p -s PTTYPE -o value "/dev/$n" 2>/dev/null)"; fi; done
echo '>>DF<<'; df -P -B1M 2>/dev/null
echo '>>FSTAB<<'; cat /etc/fstab 2>/dev/null
echo '>>SYSBLOCK<<'; for d in /sys/class/block/*; do s=; t=; { read -r s < "$d/size"; } 2>/dev/null; [ -e "$d/start" ] && read -r t < "$d/start"; echo "${d##*/}|$s|$t"; done
exit 0
)SH";

// Reads lines such as "ext4 yes". An empty result means that nothing is known about the tools, and
// formatChecked then skips its tool check instead of refusing.
std::map<std::string, bool> parseFormatTools(std::string_view text) {
  std::map<std::string, bool> out;
  for (auto line : lineViews(text)) {
    auto f = splitFields(line);
    if (f.size() == 2 && (f[0] == "ext4" || f[0] == "xfs" || f[0] == "btrfs"))
      out[std::string(f[0])] = f[1] == "yes";
  }
  return out;
}

std::vector<Device> parseLSBLK(std::string_view text) {
  // Matches one KEY="value" pair of `lsblk -P`. A value may be empty and ends at the next double
  // quote. The expression is static, so it is compiled once.
  static const RE2 pair(R"re(([A-Z_]+)="([^"]*)")re");
  std::vector<Device> out;
  for (auto line : lineViews(text)) {
    if (line.empty()) continue;
    Device d;
    // Only a row with a NAME pair becomes a device; any other text in the section is dropped.
    bool named = false;
    std::string pttype;
    re2::StringPiece input(line.data(), line.size());
    std::string key, value;
    // Each match moves `input` past itself, so the pairs may come in any order and unknown keys
    // are skipped.
    while (RE2::FindAndConsume(&input, pair, &key, &value)) {
      if (key == "NAME") {
        d.name = value;
        named = true;
      } else if (key == "TYPE") {
        d.type = value;
      } else if (key == "SIZE") {
        d.size_bytes = toU64(value);
      } else if (key == "FSTYPE") {
        d.fstype = value;
      } else if (key == "LABEL") {
        d.label = value;
      } else if (key == "UUID") {
        d.uuid = value;
      } else if (key == "MOUNTPOINT") {
        d.mount_point = value;
      } else if (key == "PKNAME") {
        d.parent = value;
      } else if (key == "MODEL") {
        d.model = value;
      } else if (key == "PTTYPE") {
        // kListScript does not ask lsblk for this column. Where a listing has it, buildStatus
        // prefers it to the blkid value.
        d.part_table = value;
      }
    }
    if (named) out.push_back(std::move(d));
  }
  return out;
}

// Accepts two forms: "sda|gpt", as kListScript prints it, and blkid's export form, where a
// DEVNAME=/dev/sda line comes before PTTYPE=gpt. "sda|" records an empty table for a disk without
// one.
std::map<std::string, std::string> parsePTType(std::string_view text) {
  std::map<std::string, std::string> out;
  std::string pendingName;
  for (auto line : lineViews(text)) {
    if (auto bar = line.find('|'); bar != std::string_view::npos) {
      out[std::string(line.substr(0, bar))] = std::string(line.substr(bar + 1));
      pendingName.clear();
    } else if (line.starts_with("DEVNAME=")) {
      std::string_view name = line.substr(8);
      if (name.starts_with("/dev/")) name.remove_prefix(5);
      // Held until its PTTYPE line arrives. Clearing it after use keeps a later PTTYPE without a
      // DEVNAME from being given to the wrong device.
      pendingName = std::string(name);
    } else if (line.starts_with("PTTYPE=") && !pendingName.empty()) {
      out[pendingName] = std::string(line.substr(7));
      pendingName.clear();
    }
  }
  return out;
}

std::map<std::string, Usage> parseDF(std::string_view text) {
  std::map<std::string, Usage> out;
  auto lines = lineViews(text);
  // Starts at 1 to skip df's header row.
  for (size_t i = 1; i < lines.size(); ++i) {
    auto f = splitFields(lines[i]);
    if (f.size() < 6) continue;
    double total = toDouble(f[1]), used = toDouble(f[2]), avail = toDouble(f[3]);
    std::string_view pct = f[4];
    if (pct.ends_with('%')) pct.remove_suffix(1);
    // `df -B1M` counts in MiB, so dividing by 1024 gives GiB: 20480 becomes 20. The partition
    // sizes in requests use 1e9 bytes per GB instead, so the two must not be compared directly.
    Usage u{total / 1024, used / 1024, avail / 1024, toDouble(pct)};
    // Fills in a percentage that df left out: a total of 2048 with 512 used and "-" as capacity
    // gives 25.
    if (u.used_percent == 0 && total > 0) u.used_percent = used / total * 100;
    out[std::string(f[5])] = u;
  }
  return out;
}

// Keeps the source and the mount point of each entry, in file order. One source may occur several
// times, as btrfs subvolumes sharing a UUID do.
std::vector<std::pair<std::string, std::string>> parseFSTAB(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> out;
  for (auto line : lineViews(text)) {
    if (line.empty() || line.starts_with('#')) continue;
    auto f = splitFields(line);
    if (f.size() >= 2) out.emplace_back(f[0], f[1]);
  }
  return out;
}

std::map<std::string, SysBlock> parseSysBlock(std::string_view text) {
  std::map<std::string, SysBlock> out;
  for (auto line : lineViews(text)) {
    // "sda1|2097152|2048" is a partition and "sda|41943040|" a whole disk: the trailing bar still
    // yields a third, empty part.
    auto parts = split(line, '|');
    if (parts.size() != 3 || parts[0].empty()) continue;
    SysBlock b;
    b.size = toU64(parts[1]);
    // Keeps "no start file" apart from a start of 0. Free space and growth are calculated only
    // with partitions whose start is known.
    b.startKnown = !parts[2].empty();
    b.start = b.startKnown ? toU64(parts[2]) : 0;
    out[parts[0]] = b;
  }
  return out;
}

namespace {

// One match is enough. The mount point test also catches a mounted device whose entry names its
// source in another way, such as by label.
bool fstabMatches(const Device& d, const std::vector<std::pair<std::string, std::string>>& fstab) {
  for (const auto& [source, mp] : fstab) {
    if (!d.mount_point.empty() && mp == d.mount_point) return true;
    if (source == "/dev/" + d.name) return true;
    if (!d.uuid.empty() && equalFold(source, "UUID=" + d.uuid)) return true;
  }
  return false;
}

// Adds up every gap between partitions, so for a single new partition this is an upper bound and
// not a promise that it fits.
uint64_t freeBytes(const DiskStatus& s, const Device& disk) {
  const uint64_t sectors = disk.size_bytes / 512;
  if (sectors == 0) return 0;
  std::vector<std::pair<uint64_t, uint64_t>> extents;
  for (const Device* p : partitionsOf(s, disk.name))
    if (p->startKnown && p->sizeSectors != 0)
      extents.emplace_back(p->start_sector, p->start_sector + p->sizeSectors);
  std::sort(extents.begin(), extents.end());
  uint64_t at = 0, free = 0;
  // With sorted extents, `at` is the furthest end seen so far, so overlapping partitions are not
  // counted twice. For 1000 sectors and extents 100-300, 200-400 and 600-700, the gaps are 100,
  // 200 and the tail of 300: 600 sectors, or 307200 bytes.
  for (const auto& [start, end] : extents) {
    if (start > at) free += start - at;
    at = std::max(at, end);
  }
  if (sectors > at) free += sectors - at;
  return free * 512;
}

// Works in passes whose order matters. The first fills in sectors, sizes and protection for all
// devices; free space and growth need those of the neighbours, which may be listed later. The
// action flags come last, once the disks with mounted partitions are known.
void buildStatus(DiskStatus& s, const std::map<std::string, std::string>& pttypes,
                 const std::map<std::string, Usage>& df,
                 const std::vector<std::pair<std::string, std::string>>& fstab,
                 const std::map<std::string, SysBlock>& sys) {
  if (!s.devices) return;
  auto& devices = *s.devices;
  for (auto& d : devices) {
    auto blk = sys.find(d.name);
    if (blk != sys.end()) {
      // sysfs counts in 512-byte units whatever the disk's own block size, hence the fixed 512
      // throughout this code.
      d.sizeSectors = blk->second.size;
      d.startKnown = blk->second.startKnown;
      if (d.startKnown) d.start_sector = blk->second.start;
    }
    if (d.type == "disk") {
      std::string table = toLower(d.part_table);
      if (table.empty())
        if (auto it = pttypes.find(d.name); it != pttypes.end()) table = toLower(trimSpace(it->second));
      d.part_table = table;
      // The sysfs size replaces the one from lsblk, so that the disk's end and its partitions'
      // sectors come from the same source.
      if (d.sizeSectors != 0) d.size_bytes = d.sizeSectors * 512;
    } else {
      d.part_table.clear();
    }
    if (!d.mount_point.empty())
      if (auto u = df.find(d.mount_point); u != df.end()) {
        d.total_gb = u->second.total_gb;
        d.used_gb = u->second.used_gb;
        d.free_gb = u->second.free_gb;
        d.used_percent = u->second.used_percent;
      }
    d.isProtected = isProtectedMountPoint(d.mount_point);
    d.in_fstab = fstabMatches(d, fstab);
  }
  for (auto& d : devices)
    if (d.type == "disk") d.free_bytes = freeBytes(s, d);
  for (auto& p : devices) {
    if (p.type != "part" || p.isProtected) continue;
    // ext4 can also grow while unmounted; xfs and btrfs are grown through their mount point.
    // ResizePartition applies the same rule and must change together with this one.
    bool growable = p.fstype == "ext4" || ((p.fstype == "xfs" || p.fstype == "btrfs") && mounted(p));
    if (!growable || !p.startKnown || p.sizeSectors == 0) continue;
    const Device* disk = s.find(p.parent);
    if (disk == nullptr || disk->type != "disk") continue;
    uint64_t end = p.start_sector + p.sizeSectors;
    uint64_t limit = growLimit(s, p, *disk, end);
    if (end < limit) {
      p.extendable = true;
      // This is the possible growth, not the resulting size. A partition at 2048 with 1000000
      // sectors ends at 1002048; with a limit of 2000000 it can gain 997952 sectors, or 510951424
      // bytes.
      p.max_extend_bytes = (limit - end) * 512;
    }
  }
  // The kernel may refuse to reread a partition table while one of its partitions is in use, so
  // one mounted partition makes its siblings undeletable too.
  std::set<std::string> busyDisks;
  for (const auto& d : devices)
    if (d.type == "part" && mounted(d)) busyDisks.insert(d.parent);
  for (auto& d : devices) {
    // Other types, such as logical volumes, keep the flag values they came with.
    if (d.type != "disk" && d.type != "part") continue;
    // Swap and LVM members have an fstype but hold no file tree that could be mounted.
    d.mountable = !mounted(d) && !d.fstype.empty() && d.fstype != "swap" && d.fstype != "LVM2_member";
    // A partition carrying other devices (an LVM volume group, a RAID array) is in use even unmounted.
    const bool carries = d.type == "part" && !s.children(d.name).empty();
    // For a whole disk this does not look at its partitions; formatChecked refuses that case
    // through hasDescendant.
    d.formattable = !mounted(d) && !d.isProtected && !carries;
    if (d.type == "part")
      d.deletable = !mounted(d) && !d.isProtected && !carries && !busyDisks.contains(d.parent);
  }
}

}  // namespace

DiskStatus parseListing(std::string_view output) {
  auto sec = splitSections(output);
  // A section that is absent reads as empty, and its parser then returns nothing. The views point
  // into `sec`, which has to outlive them.
  auto section = [&](const char* name) -> std::string_view {
    auto it = sec.find(name);
    return it == sec.end() ? std::string_view() : std::string_view(it->second);
  };
  DiskStatus s;
  s.user = std::string(trimSpace(section(">>USER<<")));
  s.can_sudo = trimSpace(section(">>SUDO<<")) == "yes";
  s.format_tools = parseFormatTools(section(">>TOOLS<<"));
  auto devices = parseLSBLK(section(">>LSBLK<<"));
  // When lsblk yielded no device, the list stays unset and not empty: the JSON then carries null,
  // and every lookup by name fails.
  if (!devices.empty()) s.devices = std::move(devices);
  buildStatus(s, parsePTType(section(">>PTTYPE<<")), parseDF(section(">>DF<<")),
              parseFSTAB(section(">>FSTAB<<")), parseSysBlock(section(">>SYSBLOCK<<")));
  return s;
}

Result<DiskStatus> List(const Context& ctx, ssh::CommandRunner& r) {
  auto res = r.RunCommand(ctx, kListScript, kListTimeout);
  // A failed command that still printed something is parsed, so a partial listing is used. The
  // script itself ends with `exit 0`, so a missing lsblk or blkid does not count as a failure.
  if (!res.status && trimSpace(res.output).empty()) return res.status.error();
  return parseListing(res.output);
}

// --- Rules

Status validateMountPoint(std::string_view mp) {
  if (mp.empty() || mp.front() != '/') return Error("挂载点必须是绝对路径");
  // Whitespace would split the path into several fstab fields, and a line break would start a new
  // entry. The cast to unsigned keeps UTF-8 bytes above 0x7f out of the `<= 0x20` test where char
  // is signed. A path over 4096 bytes gets the same refusal text.
  bool clean = mp.size() <= 4096 && std::none_of(mp.begin(), mp.end(), [](char c) {
                 auto u = static_cast<unsigned char>(c);
                 return u <= 0x20 || u == 0x7f;
               });
  if (!clean) return Error("挂载点不能包含空白或控制字符");
  if (isProtectedMountPoint(mp)) return fmtError("挂载点 %s 是系统关键路径，不允许操作", mp);
  return {};
}

Status validateFSType(std::string_view fstype) {
  if (fstype == "ext4" || fstype == "xfs" || fstype == "btrfs") return {};
  return Error("不支持的文件系统: " + quote(fstype));
}

// " MBR " becomes "dos", the name that blkid uses. An empty value stays empty, and callers take it
// as no preference.
std::string normalizePartTable(std::string_view table) {
  std::string t = toLower(trimSpace(table));
  return t == "mbr" ? "dos" : t;
}

Status validatePartTable(std::string_view table) {
  if (table == "gpt" || table == "dos") return {};
  return Error("不支持的分区表类型: " + quote(table));
}

Result<int> partitionNumber(std::string_view name) {
  // Takes the trailing digits: sda12 gives 12 and nvme0n1p3 gives 3, while sda is refused. The
  // disk nvme0n1 would give 1, so callers first check that the device has type "part".
  size_t i = name.size();
  while (i > 0 && name[i - 1] >= '0' && name[i - 1] <= '9') --i;
  if (i == name.size()) return fmtError("无法从设备名解析分区号: %s", name);
  auto n = parseInt64(name.substr(i));
  if (!n || *n <= 0 || *n > std::numeric_limits<int>::max()) return fmtError("无效分区号: %s", name);
  return static_cast<int>(*n);
}

// --- Commands

std::string fstabLine(const Device& d, std::string_view mountPoint, std::string_view fstype) {
  // A UUID is preferred because names like sdb can change between boots. The closing "0 2" means
  // no dump, and a filesystem check after the root's. The mount point must have passed
  // validateMountPoint, since it is written without fstab escaping.
  std::string id = !d.uuid.empty() ? "UUID=" + d.uuid : "/dev/" + d.name;
  return id + " " + std::string(mountPoint) + " " + (fstype.empty() ? "auto" : std::string(fstype)) +
         " defaults 0 2";
}

// The text begins with " && ", to be appended to a command. The grep keeps a repeated mount from
// adding the same line twice; -F takes the line literally.
std::string addFstabPiece(std::string_view line) {
  std::string q = shellQuote(line);
  return " && { grep -qF -- " + q + " /etc/fstab || printf '%s\\n' " + q + " >> /etc/fstab; }";
}

std::string removeFstabCommand(const Device& d) {
  // A line is removed if any alternative matches. Each pattern ends at whitespace or the line's
  // end, so removing /dev/sda1 leaves /dev/sda10 alone.
  std::vector<std::string> alts;
  if (mounted(d)) alts.push_back("(^|[[:space:]])" + escapeERE(d.mount_point) + "([[:space:]]|$)");
  alts.push_back("^/dev/" + escapeERE(d.name) + "([[:space:]]|$)");
  if (!d.uuid.empty()) alts.push_back("^UUID=" + escapeERE(d.uuid) + "([[:space:]]|$)");
  std::string expr;
  for (const auto& a : alts) expr += (expr.empty() ? "" : "|") + a;
  // The filtered text goes to a temporary file first, because redirecting straight into /etc/fstab
  // would empty it before grep reads it. grep exits with 1 when no line is left, hence `|| true`.
  // cp writes into the existing file and so keeps its owner and mode.
  return "tmp=$(mktemp) && { grep -vE " + shellQuote(expr) +
         " /etc/fstab || true; } > \"$tmp\" && cp \"$tmp\" /etc/fstab && rm -f \"$tmp\"";
}

// blockdev asks the kernel to drop and reread the whole table, which fails while a partition is in
// use; partx then updates the entries one by one. The braces let callers put && on either side.
std::string rereadPartitionTableCommand(std::string_view device) {
  return "{ blockdev --rereadpt " + dev(device) + " || partx -u " + dev(device) + "; }";
}

std::string mkfsCommand(std::string_view fstype, std::string_view device) {
  // The -F and -f flags let the tools write over an old filesystem's signature, which mkfs.xfs and
  // mkfs.btrfs otherwise refuse. Anything but ext4 and xfs ends up as btrfs, so validateFSType
  // must have run before.
  std::string tool = fstype == "ext4" ? "mkfs.ext4 -F " : fstype == "xfs" ? "mkfs.xfs -f " : "mkfs.btrfs -f ";
  return tool + dev(device);
}

std::string friendlyPartitionError(const std::string& m) {
  // Matches the English wording of fdisk and the kernel tools; a message that is not recognised
  // goes to the user unchanged.
  if (m.find("Device or resource busy") != std::string::npos ||
      m.find("kernel still uses the old table") != std::string::npos)
    return "内核无法重新读取分区表，通常是磁盘上仍有分区被挂载；请先卸载该磁盘所有分区后再操作";
  if (m.find("Value out of range") != std::string::npos ||
      m.find("No free sectors available") != std::string::npos)
    return "剩余空间不足，无法创建该大小的分区；请减小大小或选择“剩余全部”";
  return m;
}

std::string friendlyResizeError(const std::string& m) {
  auto has = [&](const char* w) { return m.find(w) != std::string::npos; };
  if (has("Device or resource busy")) return "内核无法在线更新分区大小，请卸载该分区后重试";
  // These needles are also parts of the texts that ResizePartition echoes, so a change of wording
  // there must be repeated here.
  if (has("growpart/parted") || has("缺少 parted"))
    return "目标主机缺少分区扩容工具（growpart/parted），无法在线扩容";
  if (has("缺少 resize2fs") || has("缺少 xfs_growfs") || has("缺少 btrfs"))
    return "目标主机缺少文件系统扩容工具，分区已调整但文件系统未扩展";
  return m;
}

Status runPrivileged(const Context& ctx, ssh::CommandRunner& r, const std::string& command,
                     std::chrono::milliseconds timeout, const DiskStatus& listing) {
  std::string cmd;
  if (listing.user == "root") {
    cmd = command;
  } else if (listing.can_sudo) {
    // The whole chain runs inside one root shell. With sudo in front of the first command only,
    // the later steps and the redirections into /etc/fstab would run as the login user. -n makes
    // sudo fail instead of waiting for a password.
    cmd = "sudo -n sh -c " + shellQuote(command);
  } else {
    return Error(kNoSudo);
  }
  auto res = r.RunCommand(ctx, cmd, timeout);
  if (res.status) return {};
  // The tools' own output is the better explanation; the status text stands in when they printed
  // nothing.
  std::string out(trimSpace(res.output));
  return Error(out.empty() ? res.status.error().message() : out);
}

// --- Operations

namespace {

// The format command of `d` (a partition or a whole disk), with its optional mount; the guards are the
// caller's.
std::string formatCommand(const Device& d, std::string_view fstype, std::string_view mountPoint,
                          bool persistent) {
  std::string cmd;
  if (d.type == "disk") {
    // wipefs clears the old signatures and the reread makes the kernel forget what they described,
    // before the new filesystem covers the whole disk.
    cmd = "wipefs --all --force " + dev(d.name) + " && " + rereadPartitionTableCommand(d.name) + " && " +
          mkfsCommand(fstype, d.name);
  } else {
    // mkfs gives the partition a new UUID, so its old fstab lines would point at nothing. They go
    // first, and if that fails the partition is not formatted.
    cmd = removeFstabCommand(d) + " && " + mkfsCommand(fstype, d.name);
  }
  if (!mountPoint.empty()) {
    cmd +=
        " && mkdir -p " + shellQuote(mountPoint) + " && mount " + dev(d.name) + " " + shellQuote(mountPoint);
    if (persistent) {
      // The filesystem is new, so is its UUID: read it back after mkfs (the device path when none shows).
      std::string rest = " " + std::string(mountPoint) + " " + std::string(fstype) + " defaults 0 2";
      // The line is put together on the host, because d.uuid still belongs to the filesystem being
      // replaced and fstabLine would write the old one.
      cmd += " && { u=$(blkid -s UUID -o value " + dev(d.name) +
             "); if [ -n \"$u\" ]; then id=\"UUID=$u\"; else id=" + shellQuote("/dev/" + d.name) +
             "; fi; line=\"$id\"" + shellQuote(rest) +
             "; grep -qF -- \"$line\" /etc/fstab || printf '%s\\n' \"$line\" >> /etc/fstab; }";
    }
  }
  // Both closing steps tolerate failure, so the result depends on the format and the mount alone.
  return cmd + " && " + udevRefreshCommand(d.name) + " && " + kDaemonReload;
}

// Shared by Format and CreatePartition. `d` must come from `listing`, and every refusal comes
// before the host is touched.
Status formatChecked(const Context& ctx, ssh::CommandRunner& r, const DiskStatus& listing, const Device& d,
                     const FormatRequest& req) {
  if (mounted(d)) return fmtError("设备 %s 已挂载，不能格式化", d.name);
  if (d.isProtected) return fmtError("设备 %s 属于系统关键分区，禁止格式化", d.name);
  if (auto st = validateFSType(req.fstype); !st) return st;
  // An empty map means that the tools are unknown, so mkfs is left to fail by itself if it is
  // absent.
  if (!listing.format_tools.empty()) {
    auto tool = listing.format_tools.find(req.fstype);
    if (tool == listing.format_tools.end() || !tool->second)
      return fmtError("目标主机缺少 mkfs.%s", req.fstype);
  }
  if (d.type == "disk" && hasDescendant(listing, d.name))
    return fmtError("磁盘 %s 上存在分区或 LVM，不能整盘格式化", d.name);
  if (d.type != "disk" && hasDescendant(listing, d.name))
    return fmtError("设备 %s 上存在 LVM、RAID 等设备，不能格式化", d.name);
  if (!req.mount_point.empty())
    if (auto st = validateMountPoint(req.mount_point); !st) return st;
  return runPrivileged(ctx, r, formatCommand(d, req.fstype, req.mount_point, req.persistent), kFormatTimeout,
                       listing);
}

}  // namespace

Status Mount(const Context& ctx, ssh::CommandRunner& r, const DiskStatus& listing, const MountRequest& req) {
  const Device* d = listing.find(req.name);
  if (d == nullptr) return fmtError("设备不存在: %s", req.name);
  if (mounted(*d)) return fmtError("设备 %s 已挂载", req.name);
  // The flag was set by buildStatus and is false for a device without a filesystem, for swap and
  // for LVM members.
  if (!d->mountable) return fmtError("设备 %s 未格式化或不可挂载", req.name);
  if (auto st = validateMountPoint(req.mount_point); !st) return st;
  std::string cmd = "mkdir -p " + shellQuote(req.mount_point) + " && mount " + dev(d->name) + " " +
                    shellQuote(req.mount_point);
  // The entry is added only after the mount has succeeded, so a filesystem that cannot be mounted
  // leaves nothing in fstab for the next boot.
  if (req.persistent) cmd += addFstabPiece(fstabLine(*d, req.mount_point, d->fstype));
  return runPrivileged(ctx, r, cmd + " && " + kDaemonReload, kMountTimeout, listing);
}

Status Unmount(const Context& ctx, ssh::CommandRunner& r, const DiskStatus& listing,
               const UnmountRequest& req) {
  const Device* d = listing.find(req.name);
  if (d == nullptr) return fmtError("设备不存在: %s", req.name);
  if (!mounted(*d)) return fmtError("设备 %s 未挂载", req.name);
  if (d->isProtected) return fmtError("挂载点 %s 是系统关键路径，禁止卸载", d->mount_point);
  // The path comes from the listing, not from the request. umount goes first, so a busy filesystem
  // keeps its fstab entry; after success the entry is removed however it got there.
  std::string cmd =
      "umount -- " + shellQuote(d->mount_point) + " && " + removeFstabCommand(*d) + " && " + kDaemonReload;
  return runPrivileged(ctx, r, cmd, kMountTimeout, listing);
}

Status Format(const Context& ctx, ssh::CommandRunner& r, const DiskStatus& listing,
              const FormatRequest& req) {
  const Device* d = listing.find(req.name);
  if (d == nullptr) return fmtError("设备不存在: %s", req.name);
  return formatChecked(ctx, r, listing, *d, req);
}

Status InitPartitionTable(const Context& ctx, ssh::CommandRunner& r, const DiskStatus& listing,
                          const InitPartitionTableRequest& req) {
  const Device* d = listing.find(req.disk);
  if (d == nullptr || d->type != "disk") return fmtError("目标磁盘不存在: %s", req.disk);
  if (mounted(*d)) return fmtError("磁盘 %s 已挂载，不能还原分区表", d->name);
  // Partitions have to be deleted one by one before the table can be replaced.
  if (hasDescendant(listing, d->name)) return fmtError("磁盘 %s 上存在分区或 LVM，不能还原分区表", d->name);
  std::string table = normalizePartTable(req.part_table);
  if (table.empty()) table = "gpt";
  if (auto st = validatePartTable(table); !st) return st;
  // In fdisk, "o" creates a dos table, "g" a gpt one, and "w" writes it. The first reread drops
  // what the kernel knew of the wiped table, the second loads the new one, and the pause leaves
  // time for it to settle.
  std::string cmd = "wipefs --all --force " + dev(d->name) + " && " + rereadPartitionTableCommand(d->name) +
                    " && " + fdiskPipe(table == "dos" ? "o\nw\n" : "g\nw\n", d->name) + " && " +
                    rereadPartitionTableCommand(d->name) + " && sleep 1";
  if (auto st = runPrivileged(ctx, r, cmd, kPartitionTimeout, listing); !st)
    return Error(friendlyPartitionError(st.error().message()));
  return {};
}

Status CreatePartition(const Context& ctx, ssh::CommandRunner& r, const DiskStatus& listing,
                       const CreatePartitionRequest& req) {
  const Device* d = listing.find(req.disk);
  if (d == nullptr || d->type != "disk") return fmtError("目标磁盘不存在: %s", req.disk);
  // The disk itself mounted is a filesystem on the whole disk (often the system's): fdisk would destroy it.
  if (mounted(*d)) return fmtError("磁盘 %s 已挂载，禁止创建分区", d->name);
  if (anyPartitionMounted(listing, d->name))
    return fmtError("磁盘 %s 上存在已挂载分区，禁止创建分区", d->name);
  const std::string requested = normalizePartTable(req.part_table);
  // An existing table wins over the requested one; the request decides only on a blank disk, with
  // gpt as the default.
  std::string table = !d->part_table.empty() ? d->part_table : requested;
  if (table.empty()) table = "gpt";
  if (auto st = validatePartTable(table); !st) return st;
  if (!req.fstype.empty())
    if (auto st = validateFSType(req.fstype); !st) return st;
  if (!req.mount_point.empty()) {
    if (req.fstype.empty()) return Error("创建后挂载时必须选择文件系统");
    if (auto st = validateMountPoint(req.mount_point); !st) return st;
  }
  // A request for "mbr" on a gpt disk arrives here as dos against gpt and is refused, since
  // following it would mean replacing the table and losing its partitions.
  if (!requested.empty() && requested != table) return fmtError("目标磁盘分区表为 %s，与请求不一致", table);

  // Left empty for "remaining": fdisk then gets a blank answer and takes its default, the last
  // free sector.
  std::string size;
  if (req.size_mode != "remaining") {
    // Written as a negation so that NaN is refused as well.
    if (!(req.size_gb > 0)) return Error("分区大小必须大于 0");
    // A GB is 1e9 bytes here. A request for 1 GB is 953.67 MiB, rounds up to 954 and reaches fdisk
    // as "+954M".
    double bytes = std::round(req.size_gb * 1e9);
    if (bytes > static_cast<double>(d->free_bytes))
      return Error(printf2("分区大小超过剩余空间 %.2f GB", static_cast<double>(d->free_bytes) / 1e9));
    // Whole MiB, rounded up: at least the size asked for, and not a whole GiB more for a small partition.
    size = "+" + std::to_string(static_cast<uint64_t>(std::ceil(bytes / 1048576.0))) + "M";
  }
  // The answers must match fdisk's questions one for one. For 1 GB on a blank dos disk they are o,
  // n, p, two blank lines, +954M and w; the blanks accept the default number and first sector.
  std::string input;
  if (d->part_table.empty()) input += table == "dos" ? "o\n" : "g\n";
  input += "n\n";
  // Only a dos table makes fdisk ask for primary or extended. On gpt the extra line would shift
  // every answer after it.
  if (table == "dos") input += "p\n";
  input += "\n\n" + size + "\nw\n";
  std::string cmd = fdiskPipe(input, d->name) + " && " + rereadPartitionTableCommand(d->name) + " && sleep 1";
  if (auto st = runPrivileged(ctx, r, cmd, kPartitionTimeout, listing); !st)
    return Error(friendlyPartitionError(st.error().message()));

  // fdisk chose the number by itself, so the new partition is found as the child of this disk
  // whose name the earlier listing lacks.
  auto after = List(ctx, r);
  if (!after) return after.error();
  const Device* created = nullptr;
  if (after->devices)
    for (const auto& p : *after->devices)
      if (p.parent == d->name && listing.find(p.name) == nullptr) {
        created = &p;
        break;
      }
  // The table has been written by now; this reports only that the new device did not show up in
  // the listing.
  if (created == nullptr) return Error("分区创建成功但未发现新分区，请手动刷新");
  if (req.fstype.empty()) return {};
  // The fresh listing is passed on because `created` points into it and is unknown to the old one.
  // If the format fails, the partition stays.
  return formatChecked(ctx, r, *after, *created,
                       {created->name, req.fstype, req.mount_point, req.persistent});
}

Status ResizePartition(const Context& ctx, ssh::CommandRunner& r, const DiskStatus& listing,
                       const ResizePartitionRequest& req) {
  const Device* p = listing.find(req.name);
  if (p == nullptr || p->type != "part") return fmtError("分区不存在: %s", req.name);
  if (p->isProtected) return fmtError("分区 %s 属于系统关键分区，禁止扩容", p->name);
  if (p->fstype != "ext4" && p->fstype != "xfs" && p->fstype != "btrfs")
    return Error("分区 " + p->name + " 的文件系统 " + quote(p->fstype) + " 不支持在线扩容");
  if (p->fstype != "ext4" && !mounted(*p))
    return fmtError("%s 文件系统需要在挂载后在线扩容，请先挂载该分区", p->fstype);
  const Device* disk = listing.find(p->parent);
  if (disk == nullptr || disk->type != "disk") return fmtError("无法确定分区 %s 所属磁盘", p->name);
  // The end is calculated from these values; with a start or size of 0 it would be wrong, and the
  // table would be rewritten with it.
  if (disk->size_bytes / 512 == 0 || !p->startKnown || p->start_sector == 0 || p->sizeSectors == 0)
    return fmtError("无法确定分区 %s 的起始扇区或当前大小", p->name);
  const uint64_t end = p->start_sector + p->sizeSectors;
  const uint64_t limit = growLimit(listing, *p, *disk, end);
  if (end >= limit) return fmtError("分区 %s 后面没有相邻的未分配空间，无法扩容", p->name);
  if (req.size_mode != "remaining" && req.size_mode != "specified")
    return Error("扩容模式必须是 remaining 或 specified");
  // An exclusive end, like `end` and `limit`; it is turned into the last sector only when the
  // parted command is built.
  uint64_t newEnd = limit;
  if (req.size_mode == "specified") {
    if (!(req.size_gb > 0)) return Error("扩容后大小必须大于 0");
    double bytes = std::round(req.size_gb * 1e9);
    // Rounding can bring a tiny request down to 0. The upper bound also stops infinity, before the
    // conversion to an integer that could not hold it.
    if (bytes == 0 || bytes >= static_cast<double>(std::numeric_limits<uint64_t>::max() - 512))
      return Error("扩容后大小无效");
    // The size asked for is the final one, not the increase. 10 GB is 19531250 sectors; from a
    // start of 2048 the new end is 19533298, and parted is given 19533297s.
    newEnd = p->start_sector + static_cast<uint64_t>(std::ceil(bytes / 512));
    // Shrinking is refused, and so is the present size.
    if (newEnd <= end)
      return Error(
          printf2("扩容后大小必须大于当前分区大小 %.2f GB", static_cast<double>(p->sizeSectors) * 512 / 1e9));
    if (newEnd > limit)
      return Error(printf2("扩容后大小超过可扩容上限，最多可扩容 %.2f GB",
                           static_cast<double>(limit - end) * 512 / 1e9));
  }
  auto number = partitionNumber(p->name);
  if (!number) return number.error();
  const std::string n = std::to_string(*number);
  // parted expects the last sector that belongs to the partition, hence the minus one.
  const std::string last = std::to_string(newEnd - 1) + "s";
  // growpart fills the free space by itself, so it is tried only for "remaining", with parted and
  // the calculated sector as the fallback. A missing tool is reported on standard output, which
  // runPrivileged turns into the error text.
  std::string partStep = req.size_mode == "remaining"
                             ? "if command -v growpart >/dev/null 2>&1; then growpart " + dev(disk->name) +
                                   " " + n + "; elif command -v parted >/dev/null 2>&1; then parted -s " +
                                   dev(disk->name) + " unit s resizepart " + n + " " + last +
                                   "; else echo '目标主机缺少 growpart/parted，无法扩容'; exit 1; fi"
                             : "if command -v parted >/dev/null 2>&1; then parted -s " + dev(disk->name) +
                                   " unit s resizepart " + n + " " + last +
                                   "; else echo '目标主机缺少 parted，无法按指定大小扩容'; exit 1; fi";
  std::string fsStep;
  // ext4 is grown by its device, and -f skips resize2fs's demand for a prior e2fsck when it is
  // unmounted. xfs and btrfs take the mount point, which is why they were required to be mounted
  // above.
  if (p->fstype == "ext4") {
    fsStep = "if command -v resize2fs >/dev/null 2>&1; then resize2fs -f " + dev(p->name) +
             "; else echo '目标主机缺少 resize2fs，无法扩容文件系统'; exit 1; fi";
  } else if (p->fstype == "xfs") {
    fsStep = "if command -v xfs_growfs >/dev/null 2>&1; then xfs_growfs " + shellQuote(p->mount_point) +
             "; else echo '目标主机缺少 xfs_growfs，无法扩容文件系统'; exit 1; fi";
  } else {
    fsStep = "if command -v btrfs >/dev/null 2>&1; then btrfs filesystem resize max " +
             shellQuote(p->mount_point) + "; else echo '目标主机缺少 btrfs，无法扩容文件系统'; exit 1; fi";
  }
  // The order is partition, kernel, filesystem: a filesystem can grow only into space the kernel
  // already sees. The reread may fail while a partition is mounted, so it is not allowed to stop
  // the chain.
  std::string cmd =
      partStep + " && { " + rereadPartitionTableCommand(disk->name) + " || true; } && sleep 1 && " + fsStep;
  if (auto st = runPrivileged(ctx, r, cmd, kResizeTimeout, listing); !st)
    return Error(friendlyResizeError(st.error().message()));
  return {};
}

Status DeletePartition(const Context& ctx, ssh::CommandRunner& r, const DiskStatus& listing,
                       std::string_view name) {
  const Device* p = listing.find(name);
  if (p == nullptr || p->type != "part") return fmtError("分区不存在: %s", name);
  if (mounted(*p)) return fmtError("分区 %s 已挂载，不能删除", p->name);
  if (p->isProtected) return fmtError("分区 %s 属于系统关键分区，禁止删除", p->name);
  if (hasDescendant(listing, p->name)) return fmtError("分区 %s 上存在 LVM、RAID 等设备，不能删除", p->name);
  // Checks the siblings as well, the same rule that buildStatus applies to the deletable flag.
  if (anyPartitionMounted(listing, p->parent))
    return fmtError("磁盘 %s 上存在已挂载分区，内核无法安全更新分区表；请先卸载该磁盘所有分区", p->parent);
  auto number = partitionNumber(p->name);
  if (!number) return number.error();
  // For sda3 the script is d, 3, w, sent to the parent disk; nothing changes on disk before fdisk
  // reaches the "w".
  std::string cmd = fdiskPipe("d\n" + std::to_string(*number) + "\nw\n", p->parent) + " && " +
                    rereadPartitionTableCommand(p->parent) + " && sleep 1";
  if (auto st = runPrivileged(ctx, r, cmd, kPartitionTimeout, listing); !st)
    return Error(friendlyPartitionError(st.error().message()));
  return {};
}

}  // namespace hostdeck::admin::disks
