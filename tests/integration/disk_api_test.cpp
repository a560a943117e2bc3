// Disks through the API on the QEMU test machine: the listing of its real block devices, every operation on
// its first spare disk (/dev/vdb; the browser tests use the second), and the refusals on the system disk.
// Each test leaves the spare disk blank and /etc/fstab as it found them.
#include <unistd.h>

#include <chrono>

#include "base/strings.h"
#include "integration/app_fixture.h"
#include "support/machine.h"

using namespace hostdeck;
using namespace std::chrono_literals;

namespace {

// Test bodies act through ok() and refused(), which send one request and check its status, then
// read the result back through listing() and device(). What the API could misreport is checked on
// the machine itself with guest(), a root shell that bypasses the server under test.
class DiskAPITest : public apptest::AppFixture {
 protected:
  // The skip check comes before m_ is set. A skipped test still gets its TearDown, which sees m_
  // as null and leaves the disk and fstab alone.
  void SetUp() override {
    if (auto why = test::TestMachine::skipReason(test::TestMachine::kQemuVariable); !why.empty())
      GTEST_SKIP() << why;
    m_ = test::TestMachine::get(test::TestMachine::kQemuVariable);
    reqTimeout_ = 200s;
    start(true);
    root_ = addServer("disk-root", m_->rootCredential());
    // The process id keeps the directory apart from that of another run on the same guest: pid
    // 4321 gives /mnt/hd-disk-4321.
    mnt_ = "/mnt/hd-disk-" + std::to_string(::getpid());
    // Taken before the test body changes anything. The tests compare against this copy after an
    // unmount, and TearDown writes it back.
    fstab_ = guest("cat /etc/fstab");
  }
  void TearDown() override {
    if (m_ != nullptr) {
      m_->root(
          "for p in $(lsblk -lno NAME /dev/vdb | tail -n +2); do umount /dev/$p 2>/dev/null; done; "
          "umount " +
          mnt_ + " 2>/dev/null; rmdir " + mnt_ +
          " 2>/dev/null; wipefs -a -q /dev/vdb; "
          "blockdev --rereadpt /dev/vdb; true");
      // Command output comes back without its final newline, so printf adds it again. Quoting
      // keeps the multi-line text a single argument.
      m_->root("printf '%s\\n' " + shellQuote(fstab_) + " > /etc/fstab");
    }
    apptest::AppFixture::TearDown();
  }
  // An id of 0 stands for the root server, since a default argument cannot name the member root_.
  // With root_ at 3, path("/mount") is /api/servers/3/disks/mount.
  std::string path(const std::string& rest, int64_t id = 0) {
    return "/api/servers/" + std::to_string(id != 0 ? id : root_) + "/disks" + rest;
  }
  // A non-zero exit marks the test as failed but the output is still returned, so the test goes
  // on.
  std::string guest(const std::string& cmd) {
    auto [code, out] = m_->root(cmd);
    EXPECT_EQ(code, 0) << cmd << "\n" << out;
    return out;
  }
  Json listing(int64_t id = 0) {
    auto res = req("GET", path("", id));
    EXPECT_EQ(res.status, 200) << res.body;
    return json(res);
  }
  // Returns a null value when no device has that name, which is how the tests check that a
  // partition is gone.
  static Json device(const Json& status, const std::string& name) {
    for (const auto& d : status["devices"])
      if (d["name"] == name) return d;
    return nullptr;
  }
  // The operation answers 200, or the test fails with its message.
  void ok(const char* method, const std::string& rest, const Json& body, int64_t id = 0) {
    // A null body is sent as an empty one, as the DELETE calls need. A failed ASSERT leaves this
    // helper but not the calling test.
    auto res = req(method, path(rest, id), body.is_null() ? "" : body.dump());
    ASSERT_EQ(res.status, 200) << method << " " << rest << " " << body.dump() << ": " << res.body;
  }
  // Returns the error text for the caller to compare. The expected status is 400 exactly, so a
  // command that was tried and failed with another status does not pass as a refusal.
  std::string refused(const char* method, const std::string& rest, const Json& body, int64_t id = 0) {
    auto res = req(method, path(rest, id), body.is_null() ? "" : body.dump());
    EXPECT_EQ(res.status, 400) << rest << ": " << res.body;
    return json(res)["error"];
  }

  // Null until SetUp has passed its skip check.
  const test::TestMachine* m_ = nullptr;
  int64_t root_ = 0;
  std::string mnt_, fstab_;
};

}  // namespace

TEST_F(DiskAPITest, ListingOfTheMachineAndRefusalsOnItsSystemDisk) {
  Json status = listing();
  EXPECT_EQ(status["user"], "root");
  EXPECT_EQ(status["can_sudo"], true);
  EXPECT_EQ(status["format_tools"]["ext4"], true);
  Json vda = device(status, "vda");
  EXPECT_EQ(vda["mount_point"], "/");
  EXPECT_EQ(vda["protected"], true);
  EXPECT_EQ(vda["formattable"], false);
  EXPECT_GT(vda["total_gb"].get<double>(), 1.0);
  Json vdb = device(status, "vdb");
  // 1073741824 is 1024 * 1024 * 1024, a 1 GiB disk. Free space equals the size because the disk is
  // blank, which also confirms the state this test starts from.
  EXPECT_EQ(vdb["size_bytes"], 1073741824u);
  EXPECT_EQ(vdb["free_bytes"], 1073741824u);
  EXPECT_EQ(vdb["formattable"], true);

  // A snapshot of filesystems, mounts and the fstab hash, compared again after the refusals: an
  // operation that answered 400 but had already changed something would show there.
  const std::string before = guest("lsblk -P -o NAME,FSTYPE,MOUNTPOINT; sha256sum /etc/fstab");
  EXPECT_EQ(refused("POST", "/format", {{"name", "vda"}, {"fstype", "ext4"}}), "设备 vda 已挂载，不能格式化");
  EXPECT_EQ(refused("POST", "/partition-table", {{"disk", "vda"}}), "磁盘 vda 已挂载，不能还原分区表");
  EXPECT_EQ(refused("POST", "/partitions", {{"disk", "vda"}, {"size_mode", "remaining"}}),
            "磁盘 vda 已挂载，禁止创建分区");
  EXPECT_EQ(refused("POST", "/unmount", {{"name", "vda"}}), "挂载点 / 是系统关键路径，禁止卸载");
  // The root filesystem sits directly on vda, so vda is a disk and the partition routes do not
  // find it under that name.
  EXPECT_EQ(refused("DELETE", "/partitions/vda", nullptr), "分区不存在: vda");
  EXPECT_EQ(refused("POST", "/partitions/vda/resize", {{"size_mode", "remaining"}}), "分区不存在: vda");
  EXPECT_EQ(refused("POST", "/mount", {{"name", "vdb"}, {"mount_point", "/mnt/x"}}),
            "设备 vdb 未格式化或不可挂载");
  // The name is looked up as a whole, and the text after the semicolon comes back in the message
  // as part of it.
  EXPECT_EQ(refused("POST", "/format", {{"name", "vdb; reboot"}, {"fstype", "ext4"}}),
            "设备不存在: vdb; reboot");
  // vdb alone would be accepted, so the mount point is the reason here. The snapshot below shows
  // that it is checked before the disk is formatted.
  EXPECT_EQ(refused("POST", "/format", {{"name", "vdb"}, {"fstype", "ext4"}, {"mount_point", "/etc"}}),
            "挂载点 /etc 是系统关键路径，不允许操作");
  EXPECT_EQ(guest("lsblk -P -o NAME,FSTYPE,MOUNTPOINT; sha256sum /etc/fstab"), before);

  // Route shapes: a bad body, a wrong method, a path that names nothing.
  EXPECT_EQ(req("POST", path("/mount"), "{").status, 400);
  EXPECT_EQ(req("GET", path("/mount")).status, 405);
  EXPECT_EQ(req("PUT", path("/partitions")).status, 405);
  EXPECT_EQ(req("GET", path("/nothing")).status, 404);

  // A user without sudo sees every device and changes none; a password-less sudoer changes through sudo.
  int64_t user = addServer("disk-user", m_->userCredential("opsuser"));
  Json plain = listing(user);
  EXPECT_EQ(plain["can_sudo"], false);
  EXPECT_FALSE(device(plain, "vdb").is_null());
  // The disk is blank and unmounted, which leaves the missing sudo right as the reason.
  EXPECT_EQ(refused("POST", "/partition-table", {{"disk", "vdb"}}, user),
            "当前用户无免密 sudo，无法执行磁盘操作");
  int64_t admin = addServer("disk-admin", m_->userCredential("opsadmin"));
  EXPECT_EQ(listing(admin)["can_sudo"], true);
  ok("POST", "/partition-table", {{"disk", "vdb"}, {"part_table", "MBR"}}, admin);
  // The request says MBR and the listing reports the same table as dos. It is read through the
  // root server, not the account that made the change.
  EXPECT_EQ(device(listing(), "vdb")["part_table"], "dos");
}

// One partition goes through all the steps, so their order is fixed: each state is what the next
// request needs or is refused for.
TEST_F(DiskAPITest, PartitionCreatedMountedGrownUnmountedAndDeleted) {
  ok("POST", "/partition-table", {{"disk", "vdb"}, {"part_table", "gpt"}});
  ok("POST", "/partitions",
     {{"disk", "vdb"}, {"size_gb", 0.4}, {"fstype", "ext4"}, {"mount_point", mnt_}, {"persistent", true}});
  Json status = listing();
  Json part = device(status, "vdb1");
  ASSERT_FALSE(part.is_null()) << status.dump();
  EXPECT_EQ(part["fstype"], "ext4");
  EXPECT_EQ(part["mount_point"], mnt_);
  EXPECT_EQ(part["in_fstab"], true);
  EXPECT_EQ(part["extendable"], true);
  const uint64_t small = part["size_bytes"];
  // 0.4 GB is 400,000,000 bytes, or 381.5 MiB. Rounded up to 382 MiB it is 400,556,032 bytes,
  // within the tolerance of 1,048,576.
  EXPECT_NEAR(static_cast<double>(small), 0.4e9, 1 << 20);  // what was asked, rounded up to the MiB
  // The fstab line names the new filesystem by its UUID, once.
  const std::string uuid = part["uuid"];
  // The pattern is anchored at both ends, so a line with other options or extra fields would not
  // count.
  EXPECT_EQ(
      guest("grep -c " + shellQuote("^UUID=" + uuid + " " + mnt_ + " ext4 defaults 0 2$") + " /etc/fstab"),
      "1");

  // Refused while mounted; grown in place with its files kept.
  EXPECT_EQ(refused("DELETE", "/partitions/vdb1", nullptr), "分区 vdb1 已挂载，不能删除");
  EXPECT_EQ(refused("POST", "/format", {{"name", "vdb1"}, {"fstype", "xfs"}}),
            "设备 vdb1 已挂载，不能格式化");
  EXPECT_EQ(refused("POST", "/partitions", {{"disk", "vdb"}, {"size_mode", "remaining"}}),
            "磁盘 vdb 上存在已挂载分区，禁止创建分区");
  // 5 GB is more than the whole disk. The message ends with the computed limit, so just its fixed
  // beginning is compared.
  EXPECT_TRUE(refused("POST", "/partitions/vdb1/resize", {{"size_mode", "specified"}, {"size_gb", 5}})
                  .starts_with("扩容后大小超过可扩容上限，最多可扩容 "));
  guest("echo kept > " + mnt_ + "/file");
  ok("POST", "/partitions/vdb1/resize", {{"size_mode", "remaining"}});
  part = device(listing(), "vdb1");
  // The partition grows from about 401 million bytes to nearly the whole 1,074 million, roughly
  // 670 million more, so the margin of 400 million leaves room for alignment and the partition
  // table.
  EXPECT_GT(part["size_bytes"].get<uint64_t>(), small + 400'000'000) << part.dump();
  EXPECT_GT(part["total_gb"].get<double>(), 0.8);  // the filesystem grew with it
  EXPECT_EQ(guest("cat " + mnt_ + "/file"), "kept");

  // Unmounting removes the fstab line: the file is as it was.
  ok("POST", "/unmount", {{"name", "vdb1"}});
  EXPECT_EQ(guest("cat /etc/fstab"), fstab_);
  EXPECT_TRUE(device(listing(), "vdb1")["mount_point"].is_null());
  // Mounted again without fstab, then as xfs after a format; fstab never changes.
  ok("POST", "/mount", {{"name", "vdb1"}, {"mount_point", mnt_}, {"persistent", false}});
  EXPECT_EQ(guest("cat " + mnt_ + "/file"), "kept");
  ok("POST", "/unmount", {{"name", "vdb1"}});
  // The request leaves out persistent, and the fstab check below shows that this adds no line.
  ok("POST", "/format", {{"name", "vdb1"}, {"fstype", "xfs"}, {"mount_point", mnt_}});
  EXPECT_EQ(device(listing(), "vdb1")["fstype"], "xfs");
  EXPECT_EQ(guest("findmnt -no FSTYPE " + mnt_), "xfs");
  EXPECT_EQ(guest("cat /etc/fstab"), fstab_);
  ok("POST", "/unmount", {{"name", "vdb1"}});
  // The preceding unmount sets up this refusal: xfs grows only while mounted.
  EXPECT_EQ(refused("POST", "/partitions/vdb1/resize", {{"size_mode", "remaining"}}),
            "xfs 文件系统需要在挂载后在线扩容，请先挂载该分区");

  ok("DELETE", "/partitions/vdb1", nullptr);
  EXPECT_TRUE(device(listing(), "vdb1").is_null());
}

TEST_F(DiskAPITest, WholeDiskFormattedAndMountedByItsNewUUID) {
  ok("POST", "/format", {{"name", "vdb"}, {"fstype", "ext4"}, {"mount_point", mnt_}, {"persistent", true}});
  Json vdb = device(listing(), "vdb");
  EXPECT_EQ(vdb["fstype"], "ext4");
  EXPECT_EQ(vdb["mount_point"], mnt_);
  EXPECT_EQ(vdb["in_fstab"], true);
  EXPECT_EQ(guest("grep -c '^UUID=" + vdb["uuid"].get<std::string>() + " ' /etc/fstab"), "1");
  EXPECT_EQ(refused("POST", "/partition-table", {{"disk", "vdb"}}), "磁盘 vdb 已挂载，不能还原分区表");
  ok("POST", "/unmount", {{"name", "vdb"}});
  EXPECT_EQ(guest("cat /etc/fstab"), fstab_);
  // A disk with a table and a partition cannot be formatted whole.
  ok("POST", "/partition-table", {{"disk", "vdb"}});
  // With no filesystem or mount point given, the partition stays unmounted, so the next refusal is
  // about its existence. The requested gpt agrees with the table the disk got by default, while
  // dos at the end does not.
  ok("POST", "/partitions", {{"disk", "vdb"}, {"size_gb", 0.2}, {"part_table", "gpt"}});
  EXPECT_EQ(refused("POST", "/format", {{"name", "vdb"}, {"fstype", "ext4"}}),
            "磁盘 vdb 上存在分区或 LVM，不能整盘格式化");
  EXPECT_EQ(refused("POST", "/partitions", {{"disk", "vdb"}, {"size_gb", 0.2}, {"part_table", "dos"}}),
            "目标磁盘分区表为 gpt，与请求不一致");
}
