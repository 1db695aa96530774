// Opening the file to cut and looking at entries: a regular file opened
// only once it is checked to be the one looked at, what is under a name,
// and the identities that tell whether two names or open files are one
// file.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/descriptors_posix.h"
#include "platform/open_file.h"

namespace platform {

using posix::descriptor;
using posix::identity_of;
using posix::look_at_entry;

namespace {

// The result of a stat call, as an identity where the call succeeded.
std::optional<FileIdentity> identity_if(bool looked, const struct stat& status) {
  if (!looked) {
    return std::nullopt;
  }
  return identity_of(status);
}

}  // namespace

OpenedFile open_regular_file(const Directory& directory, const char* entry) {
  OpenedFile opened;
  const posix::OpenedDescriptor found = posix::open_regular(directory, entry, true);
  opened.result = found.result;
  if (found.result != OpenFileResult::opened) {
    return opened;
  }
  std::FILE* stream = ::fdopen(found.fd, "rb");
  if (stream == nullptr) {
    static_cast<void>(::close(found.fd));
    opened.result = OpenFileResult::failed;
    return opened;
  }
  opened.file = OpenFile(stream);
  opened.identity = found.identity;
  return opened;
}

EntryState entry_state(const Directory& directory, const char* name) {
  struct stat status {};
  if (look_at_entry(directory, name, status)) {
    return EntryState::present;
  }
  return errno == ENOENT || errno == ENOTDIR || errno == ENAMETOOLONG ? EntryState::missing
                                                                      : EntryState::unknown;
}

std::optional<FileIdentity> identify_open_file(std::FILE* stream) {
  struct stat status {};
  return identity_if(::fstat(::fileno(stream), &status) == 0, status);
}

std::optional<FileIdentity> identify_entry(const Directory& directory, const char* name) {
  struct stat status {};
  return identity_if(look_at_entry(directory, name, status), status);
}

std::optional<FileIdentity> identify_target(const Directory& directory, const char* name) {
  struct stat status {};
  return identity_if(::fstatat(descriptor(directory), name, &status, 0) == 0, status);
}

}  // namespace platform
