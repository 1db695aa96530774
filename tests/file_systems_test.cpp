// vorna on the file systems its users keep files on, each mounted for real
// in a temporary directory: kernel ones on loop devices and tmpfs, FAT,
// exFAT and NTFS through FUSE, a read-only mount and a full one. Mounting
// needs root; a file system whose tools are missing or whose mount is
// refused here is skipped, saying why.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "crash_sweep.h"
#include "expected_messages.h"
#include "support/files.h"
#include "support/runs.h"

using test_support::bytes;
using test_support::counting_bytes;
using test_support::describe_regular_file;
using test_support::list_directory;
using test_support::Listing;
using test_support::read_file;
using test_support::run_vorna;
using test_support::RunOptions;
using test_support::RunResult;
using test_support::TempDir;
using test_support::write_file;

namespace {

using expected::kBackupExists;
using expected::kCannotWrite;

const std::string kUncut = bytes({0x00, 0x10, 0x00, 0x30}) + counting_bytes(0x2100);
const std::string kBody = kUncut.substr(4, 0x2000);
const std::string kReport = "START=1000 END=3000 SIZE=1fff\n";

// How one kind of file system is made and mounted. In the shell commands,
// IMG is the image file, DEV its loop device, MNT the mount point, and OWNER
// the options that make a FUSE mount's files the unprivileged user's.
struct FileSystem {
  const char* name;
  const char* tools;  // commands that must be installed
  const char* make;   // makes the file system in IMG (or the layers)
  const char* mount;  // mounts it on MNT
  bool hard_links;    // the backup is the very inode that was cut
  bool owners;        // files can be given to another owner (chown)
};

const FileSystem kFileSystems[] = {
    {"ext4", "mkfs.ext4", "truncate -s 64M IMG && mkfs.ext4 -q -F IMG", "mount -o loop IMG MNT",
     true, true},
    {"xfs", "mkfs.xfs", "truncate -s 320M IMG && mkfs.xfs -q -f IMG", "mount -o loop IMG MNT", true,
     true},
    {"btrfs", "mkfs.btrfs", "truncate -s 128M IMG && mkfs.btrfs -q -f IMG >/dev/null",
     "mount -o loop IMG MNT", true, true},
    {"tmpfs", "true", "true", "mount -t tmpfs -o size=16M tmpfs MNT", true, true},
    // The file is copied up from the lower layer when it is first changed:
    // vorna's file lies in the lower layer when the run starts.
    {"overlayfs", "true", "mkdir IMG.lower IMG.upper IMG.work",
     "mount -t overlay overlay -o lowerdir=IMG.lower,upperdir=IMG.upper,workdir=IMG.work MNT", true,
     true},
    {"NTFS (ntfs-3g)", "mkntfs ntfs-3g",
     "truncate -s 64M IMG && mkntfs -q -F -f IMG >/dev/null 2>&1",
     "ntfs-3g -o allow_other,OWNER IMG MNT", true, false},
    {"exFAT (exfat-fuse)", "mkfs.exfat mount.exfat-fuse losetup",
     "truncate -s 64M IMG && mkfs.exfat IMG >/dev/null",
     "mount.exfat-fuse -o allow_other,OWNER DEV MNT 2>/dev/null", false, false},
    {"FAT (fusefat)", "mkfs.vfat fusefat", "truncate -s 64M IMG && mkfs.vfat IMG >/dev/null",
     "fusefat -o rw+,allow_other,OWNER IMG MNT >/dev/null 2>&1", false, false},
};

// Names a row in gtest's messages.
void PrintTo(const FileSystem& kind, std::ostream* out) { *out << kind.name; }

using test_support::capture;
using test_support::replace_all;
using test_support::shell;

// Whether this process may mount at all: a tmpfs mounted and taken down.
bool mounting_is_permitted() {
  const TempDir probe;
  return shell("mount -t tmpfs -o size=1M tmpfs '" + probe.path() + "' 2>/dev/null") &&
         shell("umount '" + probe.path() + "'");
}

// A file system made and mounted for one test, unmounted and its loop
// device detached at the end, whatever the outcome. Skipped where a tool,
// root or the mount itself is missing here; failed where the tools are
// there but cannot make the file system.
class Mounted {
 public:
  // lower_file: for an overlay, the bytes of a file f put in its lower
  // layer before it is mounted.
  Mounted(const FileSystem& kind, bool for_unprivileged_user, const std::string& lower_file = "") {
    if (!test_support::running_as_root()) {
      skip_reason_ = "mounting needs root";
      return;
    }
    for (const std::string& tool : split(kind.tools)) {
      if (!shell("command -v " + tool + " >/dev/null")) {
        skip_reason_ = tool + " is not installed";
        return;
      }
    }
    image_ = workspace_ / "image";
    mount_point_ = workspace_ / "mnt";
    test_support::make_directory(mount_point_);
    // Its tools are there: a file system they cannot make is a failure,
    // not a missing facility.
    if (!shell(expand(kind.make))) {
      ADD_FAILURE() << "cannot make " << kind.name;
      skip_reason_ = std::string("cannot make ") + kind.name;
      return;
    }
    if (!lower_file.empty()) {
      write_file(image_ + ".lower/f", lower_file);
    }
    if (std::string(kind.mount).find("DEV") != std::string::npos) {
      device_ = capture("losetup -f --show '" + image_ + "'");
      if (device_.empty()) {
        skip_reason_ = "no loop device here";
        return;
      }
    }
    owner_ = for_unprivileged_user ? "uid=65534,gid=65534" : "uid=0,gid=0";
    if (!shell(expand(kind.mount))) {
      skip_reason_ = std::string("mounting ") + kind.name + " is refused here";
      // Where this process may mount, and FUSE's device is there for a FUSE
      // file system, the facility is there: its mount failing is a failure.
      const bool fuse = std::string(kind.mount).find("-fuse") != std::string::npos ||
                        std::string(kind.mount).find("fusefat") != std::string::npos ||
                        std::string(kind.mount).find("ntfs-3g") != std::string::npos;
      if (mounting_is_permitted() && (!fuse || ::access("/dev/fuse", R_OK | W_OK) == 0)) {
        ADD_FAILURE() << "mounting " << kind.name << " failed, though mounting works here";
      }
      return;
    }
    mounted_ = true;
    if (for_unprivileged_user && kind.owners &&
        ::chown(mount_point_.c_str(), test_support::kUnprivilegedUser,
                test_support::kUnprivilegedGroup) != 0) {
      ADD_FAILURE() << "cannot give the mount point to the unprivileged user";
    }
  }
  ~Mounted() {
    if (mounted_ && !shell("umount '" + mount_point_ + "' 2>/dev/null")) {
      shell("umount -l '" + mount_point_ + "'");
    }
    if (!device_.empty()) {
      shell("losetup -d " + device_);
    }
  }
  Mounted(const Mounted&) = delete;
  Mounted& operator=(const Mounted&) = delete;

  const std::string& skip_reason() const { return skip_reason_; }
  const std::string& path() const { return mount_point_; }

  // Makes the mount read-only from now on.
  bool remount_read_only() const {
    return shell("mount -o remount,ro '" + mount_point_ + "' 2>/dev/null");
  }

 private:
  static std::vector<std::string> split(const std::string& words) {
    std::vector<std::string> list;
    std::string::size_type start = 0;
    while (start < words.size()) {
      const std::string::size_type end = words.find(' ', start);
      list.push_back(words.substr(start, end - start));
      start = end == std::string::npos ? words.size() : end + 1;
    }
    return list;
  }
  std::string expand(const std::string& command) const {
    std::string expanded = replace_all(command, "IMG", "'" + image_ + "'");
    expanded = replace_all(expanded, "MNT", "'" + mount_point_ + "'");
    expanded = replace_all(expanded, "DEV", device_);
    return replace_all(expanded, "OWNER", owner_);
  }

  TempDir workspace_;
  std::string image_;
  std::string mount_point_;
  std::string device_;
  std::string owner_;
  std::string skip_reason_;
  bool mounted_ = false;
};

class OnFileSystem : public ::testing::TestWithParam<FileSystem> {};

#define MOUNT_OR_SKIP(mounted)                                          \
  if (!(mounted).skip_reason().empty()) {                               \
    GTEST_SKIP() << GetParam().name << ": " << (mounted).skip_reason(); \
  }

ino_t inode_of(const std::string& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 ? status.st_ino : 0;
}

// A cut, then a second run refused with nothing changed.
void expect_cut_then_refusal(const std::string& dir, const FileSystem& kind,
                             const RunOptions& options = {}) {
  const ino_t original = inode_of(dir + "/f");
  const mode_t mode = test_support::permission_bits_of_target(dir + "/f");
  const RunResult cut = run_vorna(dir, {"f"}, options);
  EXPECT_EQ(cut.exit_status, 0);
  EXPECT_EQ(cut.out, kReport);
  EXPECT_EQ(cut.err, "");
  EXPECT_EQ(read_file(dir + "/f"), kBody);
  EXPECT_EQ(read_file(dir + "/f.bak"), kUncut);
  if (kind.hard_links) {
    EXPECT_EQ(inode_of(dir + "/f.bak"), original) << "the backup is a copy";
  }
  EXPECT_EQ(test_support::permission_bits_of_target(dir + "/f") & ~mode, 0U)
      << "the body is open to more than the file was";
  const Listing after_cut = list_directory(dir);
  EXPECT_EQ(after_cut.size(), 2U);
  const RunResult second = run_vorna(dir, {"f"}, options);
  EXPECT_EQ(second.exit_status, 1);
  EXPECT_EQ(second.out, "");
  EXPECT_EQ(second.err, kBackupExists);
  EXPECT_EQ(list_directory(dir), after_cut);
}

TEST_P(OnFileSystem, CutsOnceAndRefusesASecondRun) {
  const Mounted mounted(GetParam(), false);
  MOUNT_OR_SKIP(mounted);
  const TempDir dir(mounted.path());
  write_file(dir / "f", kUncut, 0640);
  expect_cut_then_refusal(dir.path(), GetParam());
}

TEST_P(OnFileSystem, CutsForAnUnprivilegedUser) {
  const Mounted mounted(GetParam(), true);
  MOUNT_OR_SKIP(mounted);
  TempDir binary_dir;
  const std::string dir = mounted.path() + "/d";
  test_support::make_directory(dir);
  write_file(dir + "/f", kUncut, 0640);
  // Where the file system keeps no owners, it is mounted as the user's.
  const RunOptions options = GetParam().owners
                                 ? test_support::as_owner_of(dir, binary_dir, {"", "f"})
                                 : test_support::as_unprivileged_user(binary_dir);
  expect_cut_then_refusal(dir, GetParam(), options);
}

TEST_P(OnFileSystem, TwoRunsAtOnceCutOnce) {
  const Mounted mounted(GetParam(), false);
  MOUNT_OR_SKIP(mounted);
  test_support::TwoRunsAtOnce runs;
  runs.uncut = kUncut;
  runs.report = kReport;
  // Modes as the file system shows them.
  runs.cut = [](const TempDir& dir) {
    return Listing{
        {"f", describe_regular_file(kBody, test_support::permission_bits_of_target(dir / "f"))},
        {"f.bak",
         describe_regular_file(kUncut, test_support::permission_bits_of_target(dir / "f.bak"))}};
  };
  runs.pairs = 30;
  runs.parent = mounted.path();
  test_support::expect_two_runs_at_once_cut_once(runs);
}

TEST_P(OnFileSystem, AKillAtAnyCallLosesNothingAndARerunFinishesTheCut) {
  const Mounted mounted(GetParam(), false);
  MOUNT_OR_SKIP(mounted);
  run_crash_sweep({}, !GetParam().hard_links, mounted.path());
}

// The inode flags of the file at path, or -1.
int flags_of(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY);
  int flags = -1;
  if (fd < 0 || ::ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) {
    flags = -1;
  }
  if (fd >= 0) {
    ::close(fd);
  }
  return flags;
}

// Adds flag to the file at path; false where the file system does not keep
// it. No copy-on-write is taken only by an empty file, so the bytes are put
// back after it.
bool add_flag(const std::string& path, int flag) {
  const std::string bytes = read_file(path);
  if (flag == FS_NOCOW_FL) {
    write_file(path, "", 0644);
  }
  const int fd = ::open(path.c_str(), O_RDONLY);
  int flags = 0;
  const bool added = fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 &&
                     (flags |= flag, ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0);
  if (fd >= 0) {
    ::close(fd);
  }
  if (flag == FS_NOCOW_FL) {
    std::FILE* out = std::fopen(path.c_str(), "r+b");
    EXPECT_NE(out, nullptr);
    if (out != nullptr) {
      std::fwrite(bytes.data(), 1, bytes.size(), out);
      std::fclose(out);
    }
  }
  return added && (flags_of(path) & flag) != 0;
}

bool set_attribute(const std::string& path, const char* name, const std::string& value) {
  return ::setxattr(path.c_str(), name, value.data(), value.size(), 0) == 0;
}

std::string attribute_of(const std::string& path, const char* name) {
  char value[4096];
  const ssize_t size = ::getxattr(path.c_str(), name, value, sizeof value);
  return size < 0 ? "(none)" : std::string(value, static_cast<std::size_t>(size));
}

// A capability set (version 2) that lets a program bind low ports.
std::string bind_capability() {
  const std::uint32_t words[] = {0x02000000U, 1U << 10U, 0U, 0U, 0U};
  return std::string(reinterpret_cast<const char*>(words), sizeof words);
}

TEST_P(OnFileSystem, TheBodyKeepsTheUsersAttributesAndStorageFlagsButNoPrivileges) {
  // What the body keeps of what the file had: the user's attributes (where
  // a download came from, a comment) exactly, and how the file is stored
  // (flags as chattr sets them, btrfs' compression property). A program's
  // capabilities and trusted attributes stay with the backup only; the
  // backup, the very file, keeps everything. Each row the file system
  // cannot hold on the file is left out; the root rows run as the owner too.
  const Mounted mounted(GetParam(), false);
  MOUNT_OR_SKIP(mounted);
  const std::string comment(3000, 'c');
  const struct {
    const char* what;
    const char* name;  // the attribute, or null for a flag
    std::string value;
    int flag;
    bool on_body;
    bool only_root;  // only root may set it
  } rows[] = {
      {"user.xdg.origin.url", "user.xdg.origin.url", "https://example.org/image.bin", 0, true,
       false},
      {"a 3,000-byte user.comment", "user.comment", comment, 0, true, false},
      {"btrfs' compression property", "btrfs.compression", "zstd", 0, true, false},
      {"security.capability", "security.capability", bind_capability(), 0, false, true},
      {"trusted.note", "trusted.note", "root's own note", 0, false, true},
      {"noatime (chattr +A)", nullptr, "", FS_NOATIME_FL, true, false},
      {"nodump (chattr +d)", nullptr, "", FS_NODUMP_FL, true, false},
      {"compression (chattr +c)", nullptr, "", FS_COMPR_FL, true, false},
      {"no copy-on-write (chattr +C)", nullptr, "", FS_NOCOW_FL, true, false},
  };
  std::string table;
  for (const bool as_owner : {false, true}) {
    if (as_owner && !GetParam().owners) {
      continue;
    }
    for (const auto& row : rows) {
      if (as_owner && row.only_root) {
        continue;
      }
      SCOPED_TRACE(std::string(row.what) + (as_owner ? ", cut by its owner" : ", cut by root"));
      TempDir binary_dir;
      const TempDir dir(mounted.path());
      write_file(dir / "f", kUncut, 0644);
      const bool held = row.name != nullptr ? set_attribute(dir / "f", row.name, row.value)
                                            : add_flag(dir / "f", row.flag);
      if (!held) {
        table += std::string("  ") + row.what + ": not kept by this file system\n";
        continue;
      }
      const RunOptions options =
          as_owner ? test_support::as_owner_of(dir.path(), binary_dir, {"", "f"}) : RunOptions{};
      const RunResult result = run_vorna(dir.path(), {"f"}, options);
      ASSERT_EQ(result.exit_status, 0) << result.err;
      const auto has = [&row](const std::string& path) {
        return row.name != nullptr ? attribute_of(path, row.name) == row.value
                                   : (flags_of(path) & row.flag) != 0;
      };
      EXPECT_EQ(has(dir / "f"), row.on_body) << "the body";
      EXPECT_TRUE(has(dir / "f.bak")) << "the backup";
      table += std::string("  ") + row.what + (as_owner ? " (owner)" : " (root)") + ": body " +
               (has(dir / "f") ? "has it" : "has not") + "\n";
    }
  }
  std::printf("%s:\n%s", GetParam().name, table.c_str());
}

std::string name_of(const ::testing::TestParamInfo<FileSystem>& info) {
  std::string name;
  for (const char* c = info.param.name; *c != '\0' && *c != ' '; ++c) {
    if (std::isalnum(static_cast<unsigned char>(*c)) != 0) {
      name += *c;
    }
  }
  return name;
}

INSTANTIATE_TEST_SUITE_P(Real, OnFileSystem, ::testing::ValuesIn(kFileSystems), name_of);

TEST(OverlayFileSystem, CutsAFileOfTheLowerLayer) {
  // The file is copied up to the upper layer when vorna first links it.
  const Mounted mounted(kFileSystems[4], false, kUncut);
  if (!mounted.skip_reason().empty()) {
    GTEST_SKIP() << mounted.skip_reason();
  }
  expect_cut_then_refusal(mounted.path(), kFileSystems[4]);
}

TEST(TwoFileSystems, AFileIsToldFromALeftoverOfTheSameInodeNumberByItsDevice) {
  // A symbolic link given as the file reaches a file on another mount; the
  // leftover beside the link (empty, as a killed run leaves it) has the
  // same inode number there. They are two files: the leftover goes, and
  // the file reached is cut.
  const FileSystem& tmpfs = kFileSystems[3];
  const Mounted target_mount(tmpfs, false);
  const Mounted link_mount(tmpfs, false);
  for (const Mounted* mounted : {&target_mount, &link_mount}) {
    if (!mounted->skip_reason().empty()) {
      GTEST_SKIP() << mounted->skip_reason();
    }
  }
  const std::string target = target_mount.path() + "/target";
  const std::string dir = link_mount.path();
  write_file(target, kUncut);
  write_file(dir + "/link.$$$", "", 0600);
  ASSERT_EQ(::symlink(target.c_str(), (dir + "/link").c_str()), 0);
  struct stat reached {};
  struct stat leftover {};
  ASSERT_EQ(::stat(target.c_str(), &reached), 0);
  ASSERT_EQ(::stat((dir + "/link.$$$").c_str(), &leftover), 0);
  // Each mount numbers its files from the same start.
  ASSERT_EQ(reached.st_ino, leftover.st_ino);
  ASSERT_NE(reached.st_dev, leftover.st_dev);
  const RunResult result = run_vorna(dir, {"link"});
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.out, kReport);
  EXPECT_EQ(result.err, "");
  const Listing cut{{"link", describe_regular_file(kBody)}, {"link.bak", "777 link -> " + target}};
  EXPECT_EQ(list_directory(dir), cut);
  EXPECT_EQ(list_directory(target_mount.path()),
            (Listing{{"target", describe_regular_file(kUncut)}}));
}

TEST(ReadOnlyAndFullFileSystems, RefuseWithTheWriteMessageAndLeaveNothing) {
  const FileSystem& tmpfs = kFileSystems[3];
  const struct {
    const char* what;
    const char* then;  // shell, run in the mount after the file is written
    bool read_only;    // remounted read-only after that
    const char* out;   // the report line comes before the body is written
  } cases[] = {
      {"read-only", "true", true, ""},
      {"full", "dd if=/dev/zero of=filler bs=4k 2>/dev/null; true", false, kReport.c_str()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Mounted mounted(tmpfs, false);
    if (!mounted.skip_reason().empty()) {
      GTEST_SKIP() << mounted.skip_reason();
    }
    write_file(mounted.path() + "/f", kUncut);
    ASSERT_TRUE(shell("cd '" + mounted.path() + "' && " + c.then));
    if (c.read_only) {
      ASSERT_TRUE(mounted.remount_read_only());
    }
    const Listing before = list_directory(mounted.path());
    const RunResult result = run_vorna(mounted.path(), {"f"});
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, kCannotWrite);
    EXPECT_EQ(list_directory(mounted.path()), before);
  }
}

// A squashfs image holding one file, f: a header and a body of 8 bytes.
const FileSystem kSquashfs{
    "squashfs",
    "mksquashfs",
    "mkdir IMG.files && printf '\\000\\020\\010\\020squashed, dropped' >IMG.files/f && "
    "mksquashfs IMG.files IMG -quiet -noappend >/dev/null",
    "mount -t squashfs -o loop,ro IMG MNT",
    false,
    false};

TEST(ReadOnlySource, ASymbolicLinkToAFileOnAFileSystemWithNothingToSyncIsCut) {
  // The file is only read, and such a file system has nothing of it to
  // write back (syncing it fails with EINVAL): the link is kept as the
  // backup and the body written beside it.
  const struct {
    const char* what;
    bool mounted;
    std::string target;  // in the mount for a mounted one
    std::string report;
    std::string (*body)(const std::string& contents);
  } cases[] = {
      {"a squashfs image", true, "f", "START=1000 END=1008 SIZE=0007\n",
       [](const std::string&) { return std::string("squashed"); }},
      // "Linux version ...": START 'Li', END 'nu', more than the file holds.
      {"/proc/version", false, "/proc/version", "START=694c END=756e SIZE=0c21\n",
       [](const std::string& contents) { return contents.substr(4); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<Mounted> image;
    std::string target = c.target;
    if (c.mounted) {
      image = std::make_unique<Mounted>(kSquashfs, false);
      if (!image->skip_reason().empty()) {
        std::printf("skipped %s: %s\n", c.what, image->skip_reason().c_str());
        continue;
      }
      target = image->path() + "/" + c.target;
    }
    TempDir dir;
    ASSERT_EQ(::symlink(target.c_str(), (dir / "f").c_str()), 0);
    const std::string contents = read_file(target);
    ASSERT_GE(contents.size(), 4U);
    const RunResult result = run_vorna(dir.path(), {"f"});
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.out, c.report);
    EXPECT_EQ(result.err, "");
    const Listing listing = list_directory(dir.path());
    ASSERT_EQ(listing.size(), 2U) << ::testing::PrintToString(listing);
    EXPECT_EQ(read_file(dir / "f"), c.body(contents));
    char linked[4096] = {};
    ASSERT_GT(::readlink((dir / "f.bak").c_str(), linked, sizeof linked - 1), 0);
    EXPECT_EQ(std::string(linked), target);
  }
}

}  // namespace
