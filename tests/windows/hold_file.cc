// Holds a file open as a virus scanner, an indexer or a backup tool does, for the Windows checks
// of tests/windows/run-wine-tests.sh:
//
//   hold-file.exe PATH MILLISECONDS [delete-shared]
//
// Opens PATH for reading (shared for reading, and for deleting only with "delete-shared": a
// delete then leaves the name in place until the handle closes), prints "held" on its own line
// once it is open, keeps it open for MILLISECONDS, closes it and exits 0; exits 1 when it cannot
// open the file.
#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <cwchar>
#include <string>

int main() {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (!argv || argc < 3) {
    std::fputs("usage: hold-file PATH MILLISECONDS [delete-shared]\n", stderr);
    return 2;
  }
  const bool deleteShared = argc > 3 && std::wstring(argv[3]) == L"delete-shared";
  HANDLE h = CreateFileW(argv[1], GENERIC_READ, FILE_SHARE_READ | (deleteShared ? FILE_SHARE_DELETE : 0), nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    std::fprintf(stderr, "cannot open the file: error %lu\n", GetLastError());
    return 1;
  }
  std::puts("held");
  std::fflush(stdout);
  Sleep(static_cast<DWORD>(std::wcstoul(argv[2], nullptr, 10)));
  CloseHandle(h);
  return 0;
}
