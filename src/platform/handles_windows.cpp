// What the Windows sources share about open files (see handles_windows.h).
#include "platform/handles_windows.h"

#include <fcntl.h>
#include <io.h>

#include <cstdint>
#include <cstring>

namespace platform::windows {

std::FILE* stream_for(HANDLE handle, int open_flags, const char* mode) {
  const int fd = ::_open_osfhandle(reinterpret_cast<std::intptr_t>(handle), open_flags);
  if (fd < 0) {
    static_cast<void>(::CloseHandle(handle));
    return nullptr;
  }
  std::FILE* stream = ::_fdopen(fd, mode);
  if (stream == nullptr) {
    static_cast<void>(::_close(fd));
  }
  return stream;
}

HANDLE handle_of(std::FILE* stream) {
  // The C runtime gives the handle back as an integer.
  const std::intptr_t number = ::_get_osfhandle(::_fileno(stream));
  return reinterpret_cast<HANDLE>(number);  // NOLINT(performance-no-int-to-ptr)
}

std::optional<FileIdentity> identity_of(HANDLE handle) {
  // The volume's 64-bit serial number and the whole 128-bit file id, which
  // the 64-bit file index only abridges (ReFS); where that is not supported
  // (before Windows 8, some file systems and redirectors), the file index.
  FileIdentity identity;
  FILE_ID_INFO id{};
  if (::GetFileInformationByHandleEx(handle, FileIdInfo, &id, sizeof id) != 0) {
    static_assert(sizeof id.FileId.Identifier == 2 * sizeof identity.number);
    identity.device = id.VolumeSerialNumber;
    std::memcpy(&identity.number, id.FileId.Identifier, sizeof identity.number);
    std::memcpy(&identity.number_high, id.FileId.Identifier + sizeof identity.number,
                sizeof identity.number_high);
  } else {
    BY_HANDLE_FILE_INFORMATION information{};
    if (::GetFileInformationByHandle(handle, &information) == 0) {
      return std::nullopt;
    }
    identity.device = information.dwVolumeSerialNumber;
    identity.number = (static_cast<unsigned long long>(information.nFileIndexHigh) << 32U) |
                      information.nFileIndexLow;
  }
  if (is_unknown(identity)) {
    return std::nullopt;
  }
  return identity;
}

bool is_unknown(const FileIdentity& identity) {
  // All ones may come as 64 bits widened to 128 as well as all 128 bits.
  constexpr unsigned long long kAllOnes = ~0ULL;
  return (identity.number == 0 && identity.number_high == 0) ||
         (identity.number == kAllOnes &&
          (identity.number_high == 0 || identity.number_high == kAllOnes));
}

}  // namespace platform::windows
