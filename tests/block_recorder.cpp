// A block device that remembers what reached it, for the power-loss test:
// a FUSE file system serving one file, disk.img, from memory, on which a
// loop device sits. Every write that reaches the file (offset, bytes) and
// every fsync of it (the loop device's cache flush) is appended to a log in
// the order received, so that any state a power cut could leave on the
// device can be rebuilt afterwards.
//
//   block_recorder MOUNT_POINT SIZE_BYTES LOG BASE
//
// Writing to MOUNT_POINT/control steers it: "start" writes the image as it
// stands to BASE (only its non-zero 4 KiB blocks, in a sparse file) and
// starts logging; any other line (such as "exit 0") is logged as a mark;
// "stop" stops logging. Runs in the foreground, single-threaded, so that
// the log holds the order in which the kernel handed the writes over.
//
// The log is a sequence of records: one byte of kind ('W' a write, 'F' a
// flush, 'M' a mark), a little-endian 64-bit offset (0 but for writes) and
// a 32-bit length, then that many bytes (the data written, or the mark).
#define FUSE_USE_VERSION 31

#include <fcntl.h>
#include <fuse.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr std::size_t kBlock = 4096;

std::vector<char> image;
std::FILE* log_file = nullptr;
std::string base_path;
bool logging = false;
std::string control_line;

void put_record(char kind, std::uint64_t offset, const char* bytes, std::uint32_t length) {
  unsigned char head[13];
  head[0] = static_cast<unsigned char>(kind);
  for (int i = 0; i < 8; ++i) {
    head[1 + i] = static_cast<unsigned char>(offset >> (8U * static_cast<unsigned>(i)));
  }
  for (int i = 0; i < 4; ++i) {
    head[9 + i] = static_cast<unsigned char>(length >> (8U * static_cast<unsigned>(i)));
  }
  if (std::fwrite(head, 1, sizeof head, log_file) != sizeof head ||
      std::fwrite(bytes, 1, length, log_file) != length || std::fflush(log_file) != 0) {
    std::perror("block_recorder: log");
    std::exit(2);
  }
}

bool write_base() {
  const int fd = ::open(base_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(image.size())) != 0) {
    return false;
  }
  static const char zeros[kBlock] = {};
  for (std::size_t offset = 0; offset < image.size(); offset += kBlock) {
    if (std::memcmp(image.data() + offset, zeros, kBlock) != 0 &&
        ::pwrite(fd, image.data() + offset, kBlock, static_cast<off_t>(offset)) !=
            static_cast<ssize_t>(kBlock)) {
      ::close(fd);
      return false;
    }
  }
  return ::fsync(fd) == 0 && ::close(fd) == 0;
}

bool obey(const std::string& line) {
  if (line == "start") {
    if (!write_base()) {
      return false;
    }
    logging = true;
  } else if (line == "stop") {
    logging = false;
  } else if (logging) {
    put_record('M', 0, line.data(), static_cast<std::uint32_t>(line.size()));
  }
  return true;
}

int get_attributes(const char* path, struct stat* status, fuse_file_info* /*file*/) {
  std::memset(status, 0, sizeof *status);
  if (std::strcmp(path, "/") == 0) {
    status->st_mode = S_IFDIR | 0755;
    status->st_nlink = 2;
  } else if (std::strcmp(path, "/disk.img") == 0) {
    status->st_mode = S_IFREG | 0600;
    status->st_nlink = 1;
    status->st_size = static_cast<off_t>(image.size());
  } else if (std::strcmp(path, "/control") == 0) {
    status->st_mode = S_IFREG | 0200;
    status->st_nlink = 1;
  } else {
    return -ENOENT;
  }
  return 0;
}

int read_directory(const char* path, void* buffer, fuse_fill_dir_t fill, off_t /*offset*/,
                   fuse_file_info* /*file*/, fuse_readdir_flags /*flags*/) {
  if (std::strcmp(path, "/") != 0) {
    return -ENOENT;
  }
  for (const char* name : {".", "..", "disk.img", "control"}) {
    fill(buffer, name, nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  }
  return 0;
}

int open_file(const char* path, fuse_file_info* file) {
  if (std::strcmp(path, "/disk.img") != 0 && std::strcmp(path, "/control") != 0) {
    return -ENOENT;
  }
  // Every read and write comes here as the kernel issues it, uncached.
  file->direct_io = 1;
  return 0;
}

int read_file(const char* path, char* buffer, std::size_t size, off_t offset,
              fuse_file_info* /*file*/) {
  if (std::strcmp(path, "/disk.img") != 0) {
    return -EACCES;
  }
  const auto start = static_cast<std::size_t>(offset);
  if (start >= image.size()) {
    return 0;
  }
  const std::size_t count = std::min(size, image.size() - start);
  std::memcpy(buffer, image.data() + start, count);
  return static_cast<int>(count);
}

int write_file(const char* path, const char* bytes, std::size_t size, off_t offset,
               fuse_file_info* /*file*/) {
  if (std::strcmp(path, "/control") == 0) {
    for (std::size_t i = 0; i < size; ++i) {
      if (bytes[i] == '\n') {
        if (!obey(control_line)) {
          return -EIO;
        }
        control_line.clear();
      } else {
        control_line += bytes[i];
      }
    }
    return static_cast<int>(size);
  }
  const auto start = static_cast<std::size_t>(offset);
  if (std::strcmp(path, "/disk.img") != 0 || start > image.size() || size > image.size() - start) {
    return -ENOSPC;
  }
  std::memcpy(image.data() + start, bytes, size);
  if (logging) {
    put_record('W', start, bytes, static_cast<std::uint32_t>(size));
  }
  return static_cast<int>(size);
}

int sync_file(const char* path, int /*data_only*/, fuse_file_info* /*file*/) {
  if (logging && std::strcmp(path, "/disk.img") == 0) {
    put_record('F', 0, nullptr, 0);
  }
  return 0;
}

int truncate_file(const char* /*path*/, off_t /*size*/, fuse_file_info* /*file*/) { return 0; }

}  // namespace

int main(int argc, char* argv[]) {
  if (argc != 5) {
    std::fputs("usage: block_recorder MOUNT_POINT SIZE_BYTES LOG BASE\n", stderr);
    return 2;
  }
  image.assign(std::strtoull(argv[2], nullptr, 10), '\0');
  log_file = std::fopen(argv[3], "wb");
  base_path = argv[4];
  if (log_file == nullptr) {
    std::perror(argv[3]);
    return 2;
  }
  fuse_operations operations{};
  operations.getattr = get_attributes;
  operations.readdir = read_directory;
  operations.open = open_file;
  operations.read = read_file;
  operations.write = write_file;
  operations.fsync = sync_file;
  operations.truncate = truncate_file;
  char program[] = "block_recorder";
  char foreground[] = "-f";
  char single_thread[] = "-s";
  char* fuse_arguments[] = {program, foreground, single_thread, argv[1], nullptr};
  return fuse_main(4, fuse_arguments, &operations, nullptr);
}
