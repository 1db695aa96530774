// vorna under power loss. A cut is recorded on a block device that logs
// every write and cache flush that reaches it (block_recorder, a FUSE file
// under a loop device); then every state a power cut could have left is
// rebuilt from the log, mounted for real (so the journal is replayed) and
// checked: the name holds the uncut file or the whole body, the backup is
// the uncut file, nothing is lost, a state after exit 0 holds the cut, and a
// plain rerun finishes the cut.
//
// The model: a flush makes every write before it durable; of the writes
// after the last completed flush, any subset may have reached the disk, in
// 4 KiB units, so a longer write may be torn. One recorded interleaving per
// file system and replacement path; a device that ignores flushes, or loses
// or misdirects writes, is not modelled.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/rules.h"
#include "support/runs.h"
#include "support/traces.h"

using test_support::bytes;
using test_support::capture;
using test_support::describe_regular_file;
using test_support::exists;
using test_support::list_directory;
using test_support::Listing;
using test_support::read_file;
using test_support::replace_all;
using test_support::RunResult;
using test_support::shell;
using test_support::TempDir;
using test_support::write_file;

namespace {

// START 0, END 0xF000: a body of 60 KiB of bytes that differ from page to
// page, and bytes beyond it that are dropped.
std::string distinct_bytes(std::size_t count) {
  std::string out(count, '\0');
  std::uint32_t state = 2463534242U;
  for (char& c : out) {
    state ^= state << 13U;
    state ^= state >> 17U;
    state ^= state << 5U;
    c = static_cast<char>(state & 0xFFU);
  }
  return out;
}
const std::string kUncut = bytes({0x00, 0x00, 0x00, 0xF0}) + distinct_bytes(0xF000 + 300);
const std::string kBody = kUncut.substr(4, 0xF000);

constexpr std::size_t kUnit = 4096;
// Large enough for each file system's defaults (xfs asks for 300 MiB).
constexpr std::uint64_t kDeviceSize = 512ULL << 20U;
// States checked at most per recording, so that the whole test stays
// within a few minutes.
constexpr std::size_t kMostStates = 250;
// A sync(2) anywhere on the machine flushes the recording device too, and
// an extra flush can only hide a fault: of this many recordings, the one
// with the fewest flushes is checked.
constexpr int kRecordings = 2;

struct FileSystemKind {
  const char* name;
  const char* tool;   // must be installed
  const char* make;   // makes it on DEV
  const char* check;  // finds nothing wrong with IMG, unmounted
};

const FileSystemKind kKinds[] = {
    {"ext4", "mkfs.ext4", "mkfs.ext4 -q -F DEV", "e2fsck -fn IMG"},
    {"xfs", "mkfs.xfs", "mkfs.xfs -q -f DEV", "xfs_repair -n IMG"},
    {"btrfs", "mkfs.btrfs", "mkfs.btrfs -q -f DEV", "btrfs check --readonly IMG"},
};

void PrintTo(const FileSystemKind& kind, std::ostream* out) { *out << kind.name; }

struct ReplacementPath {
  const char* name;
  std::vector<std::string> strace_options;  // steer the run down this path
  // The file is named from the mount's parent directory ("mnt/f"), so that
  // the directory made durable must be the one that holds it, not the
  // working directory; otherwise from the mount itself ("f").
  bool named_from_outside;
};

const ReplacementPath kPaths[] = {
    {"link and exchange, named from outside", {}, true},
    {"two moves", {"-e", "inject=linkat:error=EPERM"}, false},
    {"link and plain rename", {"-e", "inject=renameat2:error=EINVAL:when=1"}, false},
};

// One record of the recorder's log.
struct Record {
  char kind = 0;  // 'W' a write, 'F' a flush, 'M' a mark
  std::uint64_t offset = 0;
  std::string bytes;
};

std::vector<Record> read_log(const std::string& path) {
  const std::string log = read_file(path);
  std::vector<Record> records;
  std::size_t at = 0;
  const auto number = [&log](std::size_t from, int size) {
    std::uint64_t value = 0;
    for (int i = size - 1; i >= 0; --i) {
      value = (value << 8U) | static_cast<unsigned char>(log[from + static_cast<std::size_t>(i)]);
    }
    return value;
  };
  while (at + 13 <= log.size()) {
    Record record;
    record.kind = log[at];
    record.offset = number(at + 1, 8);
    const auto length = static_cast<std::size_t>(number(at + 9, 4));
    record.bytes = log.substr(at + 13, length);
    at += 13 + length;
    records.push_back(record);
  }
  EXPECT_EQ(at, log.size()) << "the log ends in a cut record";
  return records;
}

// The recorder running on a mount point of its own, with a loop device on
// its file; all of it taken down at the end.
class RecordingDevice {
 public:
  explicit RecordingDevice(const TempDir& work) : work_(work) {
    if (!test_support::running_as_root()) {
      skip_reason_ = "loop devices and FUSE need root";
      return;
    }
    if (std::string(BLOCK_RECORDER).empty()) {
      skip_reason_ = "the recorder was not built: libfuse3-dev is not installed";
      return;
    }
    test_support::make_directory(work / "fuse");
    recorder_ = ::fork();
    if (recorder_ == 0) {
      const std::string size = std::to_string(kDeviceSize);
      const std::string fuse = work / "fuse";
      const std::string log = work / "log";
      const std::string base = work / "base";
      ::execl(BLOCK_RECORDER, BLOCK_RECORDER, fuse.c_str(), size.c_str(), log.c_str(), base.c_str(),
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // A recorder that ends before its file appears was refused its mount;
    // one still waiting after thirty seconds is stuck, which is a failure
    // however loaded the machine.
    bool ended = false;
    test_support::wait_until(
        [this, &work, &ended] {
          int status = 0;
          ended = ::waitpid(recorder_, &status, WNOHANG) == recorder_;
          return ended || exists(work / "fuse/disk.img");
        },
        30000);
    if (ended) {
      recorder_ = -1;
    }
    if (!exists(work / "fuse/disk.img")) {
      if (ended && !recorder_has_worked) {
        skip_reason_ = "a FUSE mount is refused here";
      } else {
        failure_ = ended ? "the recorder's FUSE mount was refused after it had worked in this run"
                         : "the recorder's FUSE mount did not come up within thirty seconds";
      }
      return;
    }
    recorder_has_worked = true;
    // Without direct I/O the loop device hands each write and flush to the
    // file as the file system issues it.
    device_ = capture("losetup --direct-io=off -f --show '" + work / "fuse/disk.img" + "'");
    if (device_.empty()) {
      skip_reason_ = "no loop device here";
    }
  }
  ~RecordingDevice() {
    if (!device_.empty()) {
      shell("losetup -d " + device_);
    }
    if (recorder_ > 0) {
      if (!shell("fusermount3 -u '" + work_ / "fuse" + "' 2>/dev/null")) {
        ::kill(recorder_, SIGKILL);
      }
      ::waitpid(recorder_, nullptr, 0);
    }
  }
  RecordingDevice(const RecordingDevice&) = delete;
  RecordingDevice& operator=(const RecordingDevice&) = delete;

  // Why the facility is missing, where it is: the test is skipped.
  const std::string& skip_reason() const { return skip_reason_; }
  // What went wrong once the facility was there: the test fails.
  const std::string& failure() const { return failure_; }
  const std::string& device() const { return device_; }
  void control(const std::string& line) const { write_file(work_ / "fuse/control", line + "\n"); }

 private:
  const TempDir& work_;
  pid_t recorder_ = -1;
  std::string device_;
  std::string skip_reason_;
  std::string failure_;
  // Once a recorder has mounted in this process, FUSE is known to work here.
  static bool recorder_has_worked;
};

bool RecordingDevice::recorder_has_worked = false;

struct Recording {
  std::vector<Record> records;
  int status = -1;  // vorna's exit status
};

// Makes kind on the recording device, puts the uncut file on it, then
// records one run of vorna down path, from a clean, synced start to just
// after its exit. Empty, or why the facility is missing here (the test is
// then skipped); what fails once the facility is there is a failure of the
// test, with no recording (status -1).
std::string record_cut(const FileSystemKind& kind, const ReplacementPath& path, const TempDir& work,
                       Recording& recording) {
  const RecordingDevice device(work);
  if (!device.skip_reason().empty()) {
    return device.skip_reason();
  }
  if (!device.failure().empty()) {
    ADD_FAILURE() << device.failure();
    return "";
  }
  const std::string mount_point = work / "mnt";
  test_support::make_directory(mount_point);
  if (!shell(replace_all(kind.make, "DEV", device.device()) + " >/dev/null 2>&1") ||
      !shell("mount " + device.device() + " '" + mount_point + "'")) {
    ADD_FAILURE() << "cannot make and mount " << kind.name << " on the recording device";
    return "";
  }
  write_file(mount_point + "/f", kUncut);
  shell("sync -f '" + mount_point + "/f'");
  device.control("start");
  const std::string argument = path.named_from_outside ? "mnt/f" : "f";
  const auto run = path.strace_options.empty()
                       ? test_support::TracedRun{{argument}, {}}
                       : test_support::under_strace(path.strace_options, {argument});
  recording.status = test_support::run_vorna(path.named_from_outside ? work.path() : mount_point,
                                             run.args, run.options)
                         .exit_status;
  device.control("exit " + std::to_string(recording.status));
  device.control("stop");
  shell("umount '" + mount_point + "'");
  recording.records = read_log(work / "log");
  return "";
}

// The log as stretches between flushes, each a list of 4 KiB units in the
// order written, and the stretch in which vorna exited.
struct Stretches {
  struct Unit {
    std::uint64_t offset;
    std::string bytes;
  };
  std::vector<std::vector<Unit>> units{{}};
  std::size_t exit_stretch = 0;
  std::size_t writes = 0;
  std::size_t flushes = 0;
};

Stretches stretches_of(const std::vector<Record>& records) {
  Stretches out;
  for (const Record& record : records) {
    if (record.kind == 'W') {
      ++out.writes;
      for (std::size_t at = 0; at < record.bytes.size(); at += kUnit) {
        out.units.back().push_back({record.offset + at, record.bytes.substr(at, kUnit)});
      }
    } else if (record.kind == 'F') {
      ++out.flushes;
      out.units.emplace_back();
    } else if (record.bytes.rfind("exit ", 0) == 0) {
      out.exit_stretch = out.units.size() - 1;
    }
  }
  return out;
}

// A state a power cut can leave: every unit of the stretches before
// stretch, and those of it that kept marks.
struct CrashState {
  std::size_t stretch;
  std::vector<bool> kept;
  bool after_exit = false;  // a crash after vorna's exit can leave it
};

// The subsets of one stretch of n units worth checking: every prefix, each
// unit alone, all but one, and all subsets when few, else some at random.
std::vector<std::vector<bool>> subsets(std::size_t n, std::mt19937& random) {
  std::vector<std::vector<bool>> out;
  for (std::size_t k = 0; k <= n; ++k) {
    std::vector<bool> prefix(n, false);
    std::fill(prefix.begin(), prefix.begin() + static_cast<std::ptrdiff_t>(k), true);
    out.push_back(prefix);
  }
  for (std::size_t i = 0; i < n; ++i) {
    std::vector<bool> alone(n, false);
    alone[i] = true;
    out.push_back(alone);
    std::vector<bool> all_but(n, true);
    all_but[i] = false;
    out.push_back(all_but);
  }
  if (n <= 8) {
    for (std::uint32_t mask = 0; mask < (1U << n); ++mask) {
      std::vector<bool> subset(n);
      for (std::size_t i = 0; i < n; ++i) {
        subset[i] = ((mask >> i) & 1U) != 0;
      }
      out.push_back(subset);
    }
  } else {
    std::bernoulli_distribution coin(0.5);
    for (int drawn = 0; drawn < 16; ++drawn) {
      std::vector<bool> subset(n);
      for (std::size_t i = 0; i < n; ++i) {
        subset[i] = coin(random);
      }
      out.push_back(subset);
    }
  }
  return out;
}

// What a state writes over the base image: offset to bytes, later units
// over earlier ones.
std::map<std::uint64_t, std::string> overlay_of(const Stretches& log, const CrashState& state) {
  std::map<std::uint64_t, std::string> overlay;
  for (std::size_t s = 0; s <= state.stretch; ++s) {
    const auto& units = log.units[s];
    for (std::size_t i = 0; i < units.size(); ++i) {
      if (s < state.stretch || state.kept[i]) {
        overlay[units[i].offset] = units[i].bytes;
      }
    }
  }
  return overlay;
}

// Tells two states apart by what they write (FNV-1a).
std::uint64_t fingerprint(const std::map<std::uint64_t, std::string>& overlay) {
  std::uint64_t hash = 14695981039346656037ULL;
  const auto mix = [&hash](const char* data, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i) {
      hash = (hash ^ static_cast<unsigned char>(data[i])) * 1099511628211ULL;
    }
  };
  for (const auto& [offset, unit] : overlay) {
    mix(reinterpret_cast<const char*>(&offset), sizeof offset);
    mix(unit.data(), unit.size());
  }
  return hash;
}

// Distinct states, at most kMostStates: those a crash after vorna's exit
// can leave first (a state there must hold the cut), then the rest, drawn
// evenly. A state reached both before and after the exit counts as after.
// distinct_count: how many distinct states there were to draw from.
std::vector<CrashState> crash_states(const Stretches& log, std::size_t& distinct_count) {
  std::mt19937 random(20261213);
  std::vector<CrashState> distinct;
  std::vector<bool> after;
  std::map<std::uint64_t, std::size_t> seen;
  for (std::size_t s = 0; s < log.units.size(); ++s) {
    for (auto& kept : subsets(log.units[s].size(), random)) {
      CrashState state{s, std::move(kept), false};
      const auto found = seen.emplace(fingerprint(overlay_of(log, state)), distinct.size());
      if (found.second) {
        distinct.push_back(std::move(state));
        after.push_back(false);
      }
      if (s >= log.exit_stretch) {
        after[found.first->second] = true;
      }
    }
  }
  distinct_count = distinct.size();
  std::vector<CrashState> after_exit;
  std::vector<CrashState> before_exit;
  for (std::size_t i = 0; i < distinct.size(); ++i) {
    CrashState state = distinct[i];
    state.after_exit = after[i];
    (after[i] ? after_exit : before_exit).push_back(std::move(state));
  }
  std::shuffle(after_exit.begin(), after_exit.end(), random);
  std::shuffle(before_exit.begin(), before_exit.end(), random);
  std::vector<CrashState> states;
  for (std::size_t i = 0;
       states.size() < kMostStates && (i < after_exit.size() || i < before_exit.size()); ++i) {
    if (i < after_exit.size()) {
      states.push_back(after_exit[i]);
    }
    if (i < before_exit.size() && states.size() < kMostStates) {
      states.push_back(before_exit[i]);
    }
  }
  return states;
}

// Writes the state's image: the base the recorder kept at the start, with
// the state's units over it.
bool write_image(const std::string& base, const std::string& image, const Stretches& log,
                 const CrashState& state) {
  if (!shell("cp --sparse=always '" + base + "' '" + image + "'")) {
    return false;
  }
  const int fd = ::open(image.c_str(), O_WRONLY);
  bool written = fd >= 0;
  for (const auto& [offset, unit] : overlay_of(log, state)) {
    written = written && ::pwrite(fd, unit.data(), unit.size(), static_cast<off_t>(offset)) ==
                             static_cast<ssize_t>(unit.size());
  }
  return fd >= 0 && ::close(fd) == 0 && written;
}

// What is wrong with the files in a mounted state, or empty: the sweeps'
// rule, with the uncut file and the body in the file's own mode.
std::string fault_in(const Listing& files, bool after_cut) {
  const std::string fault = test_support::whole_file_fault(files, {kUncut, kBody, {"f.$$$"}});
  if (!fault.empty()) {
    return fault;
  }
  for (const auto& [name, description] : files) {
    if ((name == "f" || name == "f.bak") &&
        description !=
            describe_regular_file(test_support::holds(description, kBody) ? kBody : kUncut)) {
      return name + " has another mode than the file";
    }
  }
  if (after_cut && !test_support::holds(files.at("f"), kBody)) {
    return "after exit 0, the name does not hold the body";
  }
  return "";
}

class PowerLoss : public ::testing::TestWithParam<FileSystemKind> {};

TEST_P(PowerLoss, EveryStateACutCanLeaveHoldsAWholeFileAndARerunFinishesIt) {
  const FileSystemKind& kind = GetParam();
  if (!shell(std::string("command -v ") + kind.tool + " >/dev/null")) {
    GTEST_SKIP() << kind.tool << " is not installed";
  }
  SKIP_WITHOUT_STRACE();
  for (const ReplacementPath& path : kPaths) {
    SCOPED_TRACE(path.name);
    const auto began = std::chrono::steady_clock::now();
    TempDir work;
    Stretches log;
    for (int recorded = 0; recorded < kRecordings; ++recorded) {
      Recording recording;
      const std::string why_not = record_cut(kind, path, work, recording);
      if (!why_not.empty()) {
        GTEST_SKIP() << why_not;
      }
      ASSERT_EQ(recording.status, 0) << "the recorded cut failed";
      Stretches this_one = stretches_of(recording.records);
      if (recorded == 0 || this_one.flushes < log.flushes) {
        log = std::move(this_one);
        ASSERT_TRUE(
            shell("cp --sparse=always '" + work / "base" + "' '" + work / "kept-base" + "'"));
      }
    }
    std::size_t distinct = 0;
    const std::vector<CrashState> states = crash_states(log, distinct);
    const std::string image = work / "state.img";
    const std::string mount_point = work / "mnt";
    std::size_t failed = 0;
    std::size_t file_system_faults = 0;
    for (const CrashState& state : states) {
      ASSERT_TRUE(write_image(work / "kept-base", image, log, state));
      if (!shell("mount -o loop '" + image + "' '" + mount_point + "' 2>/dev/null")) {
        ++file_system_faults;
        continue;
      }
      Listing left = list_directory(mount_point);
      left.erase("lost+found");
      std::string fault = fault_in(left, state.after_exit);
      if (fault.empty()) {
        const RunResult rerun = test_support::run_vorna(mount_point, {"f"});
        Listing after = list_directory(mount_point);
        after.erase("lost+found");
        const Listing cut{{"f", describe_regular_file(kBody)},
                          {"f.bak", describe_regular_file(kUncut)}};
        fault =
            test_support::rerun_fault(test_support::holds(left.at("f"), kBody), rerun, after, cut);
      }
      shell("umount '" + mount_point + "'");
      if (!fault.empty()) {
        ++failed;
        ADD_FAILURE() << "stretch " << state.stretch << " of " << log.units.size()
                      << (state.after_exit ? " (after exit)" : "") << ": " << fault;
      }
      if (!shell(replace_all(kind.check, "IMG", "'" + image + "'") + " >/dev/null 2>&1")) {
        ++file_system_faults;
      }
    }
    const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began);
    std::printf(
        "%s, %s: %zu writes and %zu flushes; %zu distinct crash states, %zu checked, "
        "%zu failed, %zu faults of the file system itself; %.1f s\n",
        kind.name, path.name, log.writes, log.flushes, distinct, states.size(), failed,
        file_system_faults, seconds.count());
  }
}

INSTANTIATE_TEST_SUITE_P(Recorded, PowerLoss, ::testing::ValuesIn(kKinds),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(BlockRecorder, ItsLogReplayedOverItsBaseRebuildsTheImage) {
  TempDir work;
  const RecordingDevice device(work);
  if (!device.skip_reason().empty()) {
    GTEST_SKIP() << device.skip_reason();
  }
  ASSERT_TRUE(device.failure().empty()) << device.failure();
  // A pattern written to the loop device, synced, and overwritten in part.
  const std::string pattern = distinct_bytes(3 * kUnit + 100);
  write_file(work / "pattern", pattern);
  device.control("start");
  ASSERT_TRUE(shell("dd if='" + work / "pattern" + "' of=" + device.device() +
                    " bs=512 seek=3 conv=fsync status=none"));
  ASSERT_TRUE(shell("printf again | dd of=" + device.device() +
                    " bs=1 seek=5000 conv=fsync,notrunc status=none"));
  device.control("stop");
  const std::vector<Record> records = read_log(work / "log");
  std::size_t flushes = 0;
  for (const Record& record : records) {
    flushes += record.kind == 'F' ? 1 : 0;
  }
  EXPECT_GE(flushes, 2U) << "an fsync of the device reaches the log as a flush";
  const Stretches log = stretches_of(records);
  const CrashState everything{log.units.size() - 1,
                              std::vector<bool>(log.units.back().size(), true), true};
  ASSERT_TRUE(write_image(work / "base", work / "replayed", log, everything));
  EXPECT_EQ(std::to_string(kDeviceSize), capture("stat -c %s '" + work / "replayed" + "'"));
  std::string expected = std::string(3 * 512, '\0') + pattern;
  expected.replace(5000, 5, "again");
  write_file(work / "expected", expected);
  const std::string compared = std::to_string(expected.size());
  EXPECT_TRUE(
      shell("cmp -s -n " + compared + " '" + work / "expected" + "' '" + work / "replayed" + "'"));
  // The recorder's own image, read back through the loop device, is the
  // same to the last byte.
  EXPECT_TRUE(shell("cmp -s '" + work / "replayed" + "' " + device.device()));
}

}  // namespace
