#pragma once
// The command line: the program's only configuration.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vorix {

inline constexpr const char* defaultListen = "127.0.0.1:48163";
inline constexpr const char* libraryFolderName = "Sollaran Vorix Library";

struct options {
  std::string listen = defaultListen;
  std::string storage;  // the default: the library folder beside the executable
  bool noOpen = false;
};

// Scans args (without the program name) left to right. "--listen" and "--storage" take the next
// argument whatever it is; as the last argument they are ignored. Anything else is ignored, so
// "--listen=x" and "--Listen" do nothing. The last repeat wins.
options parseOptions(const std::vector<std::string>& args, std::string defaultStorage);

// The arguments of a Windows command line (the program's name first, which is dropped), split
// as the system's own parser (CommandLineToArgvW) splits it but for one case: inside quotes,
// an odd run of backslashes before a quote that is followed by a blank or the end of the line
// keeps one backslash more and the quote ends the quoted text. So "D:\" and
// "C:\some folder\" are those folders, where the system's parser would take the quote as a
// literal character and run the rest of the line into the argument. No argument of this program
// can hold a quote (no file name and no address can), so no other reading is lost.
std::vector<std::string> splitCommandLine(std::string_view line);

// The storage root for a storage folder: made absolute against the working directory and
// cleaned, without a trailing separator unless the folder is the root of a file system ("/",
// "C:\", "\\server\share\"), whose separator is part of its name: "C:" alone is the drive's
// current folder.
result<std::filesystem::path> storageRoot(const std::string& folder);

// Splits "host:port" as the listener needs it; false when there is no port part.
bool splitHostPort(const std::string& address, std::string& host, std::string& port);

// The remembered port from the text of local-port: white space trimmed, an optional sign, digits,
// 1024 to 65535. Zero when the text does not qualify.
int rememberedPort(const std::string& text);

}  // namespace vorix
