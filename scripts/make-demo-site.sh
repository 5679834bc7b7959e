#!/usr/bin/env bash
# Builds the demo content site and the app folder that the program's archive is packed from.
#
#   make-demo-site.sh SITE_DIR [VORIX_PUBLISH [APP_DIR [ABOUT_DIR]]]
#
# SITE_DIR  the content site's root: the web application, the demo library under /data/, images,
#           a font, a map archive with its shared map release, and the download inventory
# APP_DIR   the web application alone (assets/app with its generated icons and app-shell.json),
#           as the program installs it; default: SITE_DIR-app
# ABOUT_DIR the About page's files (version.txt, THIRD-PARTY-NOTICES.txt), put under /about/ in
#           the web application; without it the About page says this build carries none
#
# Needs bash, coreutils, vorix-publish (default: found on PATH) and Node.js with the pinned
# front-end packages installed under assets/ (npm ci --prefix assets): the map page is bundled
# here with esbuild. No network. Both folders are made anew on every run; a folder this script
# did not make is never cleared.
set -euo pipefail

if [ $# -lt 1 ] || [ $# -gt 4 ]; then
  echo "usage: make-demo-site.sh SITE_DIR [VORIX_PUBLISH [APP_DIR [ABOUT_DIR]]]" >&2
  exit 1
fi
site=${1%/}
publish=${2:-vorix-publish}
app=${3:-$site-app}
app=${app%/}
about=${4:-}
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
if ! command -v "$publish" >/dev/null 2>&1; then
  echo "make-demo-site.sh: vorix-publish was not found at \"$publish\"." >&2
  exit 1
fi
esbuild=$repo/assets/node_modules/.bin/esbuild
if [ ! -x "$esbuild" ]; then
  echo "make-demo-site.sh: the front-end packages are not installed; run: npm ci --prefix $repo/assets" >&2
  exit 1
fi

# Names beginning with "." are neither listed in the inventory nor packed.
marker=.made-by-make-demo-site
fresh() {
  # Empty folders do not count: the build tool makes the folders of the outputs it expects.
  if [ -d "$1" ] && [ ! -e "$1/$marker" ] && [ -n "$(find "$1" ! -type d -print -quit)" ]; then
    echo "make-demo-site.sh: $1 holds files and was not made by this script; it is left alone." >&2
    exit 1
  fi
  rm -rf "$1"
  mkdir -p "$1"
  touch "$1/$marker"
}
fresh "$app"
fresh "$site"

# The web application, with PNG icons made here so that no binary lives in the repository.
cp -R "$repo/assets/app/." "$app/"
if [ -n "$about" ]; then
  mkdir -p "$app/about"
  cp "$about/version.txt" "$about/THIRD-PARTY-NOTICES.txt" "$app/about/"
fi
# The map page's libraries (Leaflet, the PMTiles reader) bundled into one script and one sheet;
# Leaflet's few control images go inline.
"$esbuild" "$repo/assets/map/map.js" --bundle --minify --format=iife --target=es2020 \
  --loader:.png=dataurl --legal-comments=eof --log-level=warning --outdir="$app/assets/map"
"$publish" png "$app/icons/icon-192.png" 192 192 23415a f2c14e
"$publish" png "$app/icons/icon-512.png" 512 512 23415a f2c14e
"$publish" app-shell "$app"

# The content site serves the same application, so an app-shell update finds every file.
cp -R "$app/." "$site/"

# The demo library: the catalogue and the documents of its portals.
mkdir -p "$site/data" "$site/research-development-data"
cp -R "$repo/demo/data/." "$site/data/"
cp -R "$repo/demo/research-development-data/." "$site/research-development-data/"
# A file name with a blank and a "%" exercises the path encoding of the inventory and of the
# reading view; it is renamed here so that the repository keeps plain names.
mv "$site/data/portals/river-notes/field-notes-draft.txt" \
   "$site/data/portals/river-notes/field notes 100% draft.txt"
grep -o '"path": *"[^"]*"' "$site/data/catalogue.json" | sed 's/^"path": *"//; s/"$//' |
  while IFS= read -r doc; do
    if [ ! -f "$site$doc" ]; then
      echo "make-demo-site.sh: the catalogue lists $doc, which does not exist." >&2
      exit 1
    fi
  done

# The library as the page lists it: the catalogue with each portal's file count and size.
"$publish" catalogue "$site" "$repo/demo/data/catalogue.json"

# Images: portal covers under /data/assets/ (these go into the program's archive too) and a few
# under /images/ that are only ever fetched from the site.
"$publish" png "$site/data/assets/garden.png" 320 120 6a994e f2e8cf
"$publish" png "$site/data/assets/lighthouse.png" 320 120 1d3557 f1faee
"$publish" png "$site/data/assets/river.png" 320 120 457b9d a8dadc
"$publish" png "$site/images/banner.png" 640 160 23415a f2c14e
mkdir -p "$site/images"
cat > "$site/images/compass.svg" <<'SVG'
<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 100 100" width="100" height="100">
  <circle cx="50" cy="50" r="46" fill="#f6f3ec" stroke="#23415a" stroke-width="4"/>
  <path d="M50 10 60 50 50 90 40 50z" fill="#23415a"/>
  <path d="M50 10 60 50H40z" fill="#c0392b"/>
  <text x="50" y="8" font-size="8" text-anchor="middle" fill="#23415a">N</text>
</svg>
SVG

# A font, when the system has one to copy (Debian: fonts-dejavu-core).
font=/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf
if [ -f "$font" ]; then
  mkdir -p "$site/fonts"
  cp "$font" "$site/fonts/DejaVuSans.ttf"
fi

# The map: an invented atlas of PNG tiles, zooms 0 to 4 (341 tiles, about 8 MB, some 30 map
# blocks of 256 KiB), and the shared map release that fingerprints its blocks.
mkdir -p "$site/data/map"
"$publish" atlas "$site/data/map/atlas.pmtiles" 4 1
"$publish" maps "$site"

# Small shards, so that even the demo inventory has several.
"$publish" inventory "$site" --shard-entries 8

# The publisher writes files readable by their owner only; a web server running as another
# user must be able to serve the site.
chmod -R a+rX "$app" "$site"
