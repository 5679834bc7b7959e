// vorix-publish: builds the files a content site publishes for the program, and the archive the
// program carries. Prints nothing on success; on failure one sentence on standard error and
// exit status 1.
#include <charconv>
#include <cstdint>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "publisher/atlas.h"
#include "publisher/publish.h"

namespace {

constexpr const char* usage =
    "usage:\n"
    "  vorix-publish inventory SITE_DIR [--shard-entries N]\n"
    "  vorix-publish app-shell APP_DIR\n"
    "  vorix-publish maps SITE_DIR\n"
    "  vorix-publish catalogue SITE_DIR SOURCE.json\n"
    "  vorix-publish atlas OUT.pmtiles MAX_ZOOM SEED\n"
    "  vorix-publish pack OUT.zip --frontend APP_DIR --data SITE_DIR [SITE_PATH...]\n"
    "  vorix-publish png OUT.png WIDTH HEIGHT BACKGROUND FOREGROUND   (colours as RRGGBB)\n"
    "  vorix-publish noise OUT BYTES SEED\n";

int badUsage(const std::string& why) {
  std::cerr << "vorix-publish: " << why << "\n" << usage;
  return 1;
}

// Turns a publisher function's result into the exit status. Unlike badUsage it leaves out the
// usage text, because the command line itself was well formed.
int done(const vorix::result<void>& r) {
  if (r) return 0;
  std::cerr << "vorix-publish: " << vorix::message(r.error()) << "\n";
  return 1;
}

// Succeeds only if the digits fill the whole text, so "", "12x", "-5" and a value above 64 bits
// are all refused. After a failure out may already hold a partial value, as with "12x", so callers
// must not use it.
bool number(std::string_view s, std::uint64_t& out, int base = 10) {
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out, base);
  return !s.empty() && ec == std::errc() && end == s.data() + s.size();
}

}  // namespace

// Looks at the first word and lets the matching branch check its own arguments. Sizes include the
// command word itself, so a command with one argument has size 2. Each branch returns, so the end
// is reached only by an unknown command.
int main(int argc, char** argv) {
  std::vector<std::string> a(argv + 1, argv + argc);
  if (a.empty()) return badUsage("A command is required");
  const std::string& cmd = a[0];
  namespace pub = vorix::publish;

  if (cmd == "inventory") {
    std::uint64_t entries = pub::defaultShardEntries;
    if (a.size() == 4 && a[2] == "--shard-entries") {
      if (!number(a[3], entries) || entries == 0) return badUsage("--shard-entries needs a whole number above zero");
    } else if (a.size() != 2) {
      return badUsage("inventory takes a site folder and optionally --shard-entries N");
    }
    return done(pub::writeInventory(a[1], entries));
  }
  if (cmd == "app-shell") {
    if (a.size() != 2) return badUsage("app-shell takes one app folder");
    return done(pub::writeAppShell(a[1]));
  }
  if (cmd == "maps") {
    if (a.size() != 2) return badUsage("maps takes one site folder");
    return done(pub::writeMapRelease(a[1]));
  }
  if (cmd == "catalogue") {
    if (a.size() != 3) return badUsage("catalogue takes a site folder and the catalogue source");
    return done(pub::writeCatalogue(a[1], a[2]));
  }
  if (cmd == "atlas") {
    std::uint64_t zoom = 0, seed = 0;
    // The size test must come first, since the later tests index the list. The range is checked on
    // the 64-bit value, before the cast to int could cut it down.
    if (a.size() != 4 || !number(a[2], zoom) || zoom < 1 || zoom > 6 || !number(a[3], seed))
      return badUsage("atlas takes an output file, a highest zoom of 1 to 6 and a seed");
    return done(pub::writeAtlas(a[1], static_cast<int>(zoom), seed));
  }
  if (cmd == "pack") {
    // The two options have fixed places, which makes six words the minimum. Whatever follows is a
    // site path, and there may be none.
    if (a.size() < 6 || a[2] != "--frontend" || a[4] != "--data")
      return badUsage("pack takes an output file, --frontend APP_DIR, --data SITE_DIR and site paths");
    return done(pub::writePack(a[1], a[3], a[5], std::vector<std::string>(a.begin() + 6, a.end())));
  }
  if (cmd == "png") {
    std::uint64_t w = 0, h = 0, bg = 0, fg = 0;
    // Exactly six hexadecimal digits keep a colour at or below 0xFFFFFF, so the cast to 32 bits
    // loses nothing; a "0x" prefix is refused. A width or height of 0 passes here and is turned
    // down by writePng.
    if (a.size() != 6 || !number(a[2], w) || !number(a[3], h) || a[4].size() != 6 || !number(a[4], bg, 16) ||
        a[5].size() != 6 || !number(a[5], fg, 16) || w > 4096 || h > 4096)
      return badUsage("png takes an output file, a width and a height, and two colours as RRGGBB");
    return done(pub::writePng(a[1], static_cast<int>(w), static_cast<int>(h), static_cast<std::uint32_t>(bg),
                              static_cast<std::uint32_t>(fg)));
  }
  if (cmd == "noise") {
    std::uint64_t bytes = 0, seed = 0;
    if (a.size() != 4 || !number(a[2], bytes) || !number(a[3], seed))
      return badUsage("noise takes an output file, a size in bytes and a seed");
    return done(pub::writeNoise(a[1], bytes, seed));
  }
  return badUsage("Unknown command \"" + cmd + "\"");
}
