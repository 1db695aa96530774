// The work file as the Windows platform layer makes it: encrypted where the
// file is, and with every named stream of the file copied.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

#include "platform/work_file_windows_testing.h"

namespace {

TEST(CreateWorkFile, AnEncryptedFilesWorkFileMustBeEncrypted) {
  // Wine keeps no encryption: the attributes are given as Windows gives
  // them. A plain file with a plain work file is what every other test cuts.
  constexpr DWORD kEncrypted = FILE_ATTRIBUTE_ENCRYPTED;
  constexpr DWORD kNormal = FILE_ATTRIBUTE_ARCHIVE;
  const struct {
    const char* what;
    DWORD input;
    DWORD work;
    bool kept;
  } cases[] = {
      {"a folder that encrypts every new file", kNormal, kEncrypted, true},
      {"an encrypted file", kEncrypted, kEncrypted | kNormal, true},
      {"encryption refused", kEncrypted | kNormal, kNormal, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::windows::encryption_kept(c.input, c.work), c.kept) << c.what;
  }
}

TEST(CopyNamedStreams, TheMarkOfADownloadFirstEveryNamedStreamAndNoneThatFailsIsPassedOver) {
  const std::wstring zone = L":Zone.Identifier:$DATA";
  const struct {
    const char* what;
    std::vector<std::wstring> listed;
    std::wstring failing;
    bool copied;
    std::vector<std::wstring> tried;
  } cases[] = {
      {"no named stream", {L"::$DATA"}, L"", true, {}},
      {"the mark of a download before the others",
       {L"::$DATA", L":a:$DATA", zone, L":b:$DATA"},
       L"",
       true,
       {zone, L":a:$DATA", L":b:$DATA"}},
      {"a stream that cannot be copied ends the copy",
       {L"::$DATA", L":a:$DATA", L":b:$DATA"},
       L":a:$DATA",
       false,
       {L":a:$DATA"}},
      {"the mark of a download that cannot be copied", {zone, L":a:$DATA"}, zone, false, {zone}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::wstring> tried;
    EXPECT_EQ(platform::windows::copy_named_streams(c.listed,
                                                    [&](const std::wstring& name) {
                                                      tried.push_back(name);
                                                      return name != c.failing;
                                                    }),
              c.copied);
    EXPECT_TRUE(tried == c.tried);
  }
}

}  // namespace
