#pragma once
// The command line: the program's only configuration.
#include <filesystem>
#include <string>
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
