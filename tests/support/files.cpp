// Temporary directories, whole files and listings, made portable by
// std::filesystem.
#include "support/files.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>

#include "platform/directory.h"
#include "platform/open_file.h"

namespace fs = std::filesystem;

namespace test_support {

namespace {

// Turns a UTF-8 string into a path on every platform, so names reach the file system as the same
// characters.
fs::path native(const std::string& path) { return fs::u8path(path); }

// Lets the owner into every directory below path again, so that a test that
// took permissions away cannot stop the clean-up.
void restore_permissions(const fs::path& path) {
  std::error_code error;
  // symlink_status, so a link to a directory is neither followed nor changed; errors just end the
  // walk, since this runs from the destructor.
  if (!fs::is_directory(fs::symlink_status(path, error))) {
    return;
  }
  fs::permissions(path, fs::perms::owner_all, fs::perm_options::add, error);
  // Permissions are added before descending, as a directory that lost its read or search bit
  // cannot be listed.
  for (const auto& entry : fs::directory_iterator(path, error)) {
    restore_permissions(entry.path());
  }
}

void collect(const std::string& root, const fs::path& dir, Listing& listing) {
  for (const auto& entry : fs::directory_iterator(dir)) {
    // Not fs::relative, which would resolve symbolic links.
    const std::string relative = entry.path().u8string().substr(root.size() + 1);
    const fs::file_status status = entry.symlink_status();
    const int mode = static_cast<int>(status.permissions() & fs::perms::mask);
    std::ostringstream description;
    description << std::oct << mode << ' ';
    if (fs::is_symlink(status)) {
      description << "link -> " << fs::read_symlink(entry.path()).u8string();
    } else if (fs::is_directory(status)) {
      description << "directory";
      collect(root, entry.path(), listing);
    } else if (fs::is_regular_file(status)) {
      std::ifstream in(entry.path(), std::ios::binary);
      if (in) {
        // str() replaces the buffer and drops the mode written above, since describe_regular_file
        // writes its own: a 0644 file holding "ab" becomes "644 file 2 bytes: 6162 fnv ...".
        description.str(describe_regular_file(
            std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()),
            mode));
      } else {
        // A file without read permission still shows its mode and size, as "0 unreadable file 12
        // bytes" for mode 000.
        description << "unreadable file " << std::dec << fs::file_size(entry.path()) << " bytes";
      }
    } else if (fs::is_fifo(status)) {
      description << "fifo";
    } else {
      description << "other";
    }
    // The map sorts by path, so two listings compare equal whatever order the directory gave.
    listing[relative] = description.str();
  }
}

}  // namespace

TempDir::TempDir() : TempDir(fs::temp_directory_path().u8string()) {}

TempDir::TempDir(const std::string& parent) {
  std::random_device random;
  const fs::path base = native(parent);
  // create_directory returns false for a name already there, so a clash with another directory
  // retries with a new random number; other errors throw.
  for (int attempt = 0; attempt < 100; ++attempt) {
    const fs::path candidate = base / ("vorna-test-" + std::to_string(random()));
    if (fs::create_directory(candidate)) {
      path_ = candidate.u8string();
      return;
    }
  }
  throw std::runtime_error("no fresh temporary directory under " + base.u8string());
}

TempDir::~TempDir() {
  // Permissions come first, or remove_all could not empty a directory the test locked; errors are
  // ignored so the destructor never throws.
  restore_permissions(native(path_));
  std::error_code ignored;
  fs::remove_all(native(path_), ignored);
}

std::string read_file(const std::string& path) {
  std::ifstream in(native(path), std::ios::binary);
  if (!in) {
    throw std::runtime_error("cannot read " + path);
  }
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const std::string& path, const std::string& bytes, int mode) {
  {
    // The inner block closes the file before its mode changes; the check below catches a failed
    // open as well as a failed write.
    std::ofstream out(native(path), std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) {
      throw std::runtime_error("cannot write " + path);
    }
  }
#ifdef _WIN32
  static_cast<void>(mode);
#else
  std::error_code error;
  fs::permissions(native(path), static_cast<fs::perms>(mode), error);
  // FAT through FUSE, say, keeps no modes at all.
  if (error && error != std::errc::function_not_supported &&
      error != std::errc::operation_not_supported) {
    throw fs::filesystem_error("cannot set permissions", native(path), error);
  }
#endif
}

void make_directory(const std::string& path) { fs::create_directories(native(path)); }

bool exists(const std::string& path) {
  std::error_code error;
  return fs::exists(fs::symlink_status(native(path), error));
}

void another_program_saves(const TempDir& dir, const std::string& name, const std::string& bytes) {
  // The bytes land under name + ".saved" first, and the rename then puts that new file under name,
  // replacing the old entry instead of writing into it; fs::rename throws where it cannot.
  const std::string saved = dir / (name + ".saved");
  write_file(saved, bytes);
  fs::rename(native(saved), native(dir / name));
}

bool same_file(const TempDir& dir, const std::string& a, const std::string& b) {
  const platform::Directory in(dir.path());
  const std::optional<platform::FileIdentity> first = platform::identify_entry(in, a.c_str());
  // A missing a gives false.
  return first && platform::identify_entry(in, b.c_str()) == *first;
}

std::string bytes(std::initializer_list<int> values) {
  std::string result;
  for (const int value : values) {
    result.push_back(static_cast<char>(value));
  }
  return result;
}

std::string counting_bytes(std::size_t count) {
  std::string result(count, '\0');
  for (std::size_t i = 0; i < count; ++i) {
    // Masking wraps at 256: counting_bytes(258) ends 0xff 0x00 0x01.
    result[i] = static_cast<char>(i & 0xFF);
  }
  return result;
}

std::string describe_regular_file(const std::string& bytes, int mode) {
  std::ostringstream description;
#ifdef _WIN32
  // No permission bits to compare: every regular file reads the same.
  static_cast<void>(mode);
  description << "file ";
#else
  description << std::oct << mode << " file ";
#endif
  description << std::dec << bytes.size() << " bytes: ";
  // Two lowercase hex digits per byte, high nibble first, for at most the first 16 bytes: 0x4a
  // gives "4a".
  for (const char c : bytes.substr(0, 16)) {
    static const char digits[] = "0123456789abcdef";
    const auto byte = static_cast<unsigned char>(c);
    description << digits[byte >> 4U] << digits[byte & 0xFU];
  }
  // A checksum over the rest keeps long files comparable without printing them.
  unsigned long long checksum = 1469598103934665603ULL;
  for (const char c : bytes) {
    // FNV-1a over every byte: xor the byte in, then multiply, wrapping modulo 2^64.
    checksum = (checksum ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
  }
  description << " fnv " << std::hex << checksum;
  return description.str();
}

Listing list_directory(const std::string& path) {
  Listing listing;
  // The root is made from the same path the walk starts at, so its length matches the prefix of
  // every entry path.
  collect(native(path).u8string(), native(path), listing);
  return listing;
}

}  // namespace test_support
