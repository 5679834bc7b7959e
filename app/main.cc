#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/startup.h"
#include "assets/embedded.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  int status = vorix::legacyMain(args, vorix::embeddedArchive());
  // Request threads and a running job are not waited for: end the process here, at once.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}
