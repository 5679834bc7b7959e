#include <string>
#include <vector>

#include "app/options.h"
#include "app/startup.h"
#include "assets/embedded.h"
#include "base/platform.h"

int main(int argc, char** argv) {
  vorix::platform::boundAllocator();
  std::vector<std::string> args = vorix::platform::arguments(argc, argv);
  // A Windows program splits its command line itself; the system's way turns a quoted folder
  // that ends in a backslash ("D:\") into a quote and the rest of the line.
  if (auto line = vorix::platform::commandLine()) args = vorix::splitCommandLine(*line);
  int status = vorix::legacyMain(args, vorix::embeddedArchive());
  // Request threads and a running job are not waited for: end the process here, at once.
  vorix::platform::endProcess(status);
}
