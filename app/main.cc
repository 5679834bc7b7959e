#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/platform.h"
#include "app/startup.h"
#include "assets/embedded.h"

int main(int argc, char** argv) {
  vorix::platform::boundAllocator();
  std::vector<std::string> args = vorix::platform::arguments(argc, argv);
  int status = vorix::legacyMain(args, vorix::embeddedArchive());
  // Request threads and a running job are not waited for: end the process here, at once.
  std::fflush(stdout);
  std::fflush(stderr);
  vorix::platform::restoreConsole();
  std::_Exit(status);
}
