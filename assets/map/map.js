// The map page: the demo atlas (a PMTiles archive) drawn by Leaflet. The archive is read only
// in whole, aligned map blocks of 256 KiB, the one shape of request the local program's map
// range server answers; it verifies each block, keeps it, and so every area looked at once is
// there offline. Bundled by esbuild into /assets/map/map.js and map.css.
import L from "leaflet";
import "leaflet/dist/leaflet.css";
import { PMTiles } from "pmtiles";
import "./map.css";

const releasePath = "/data/map/atlas-release.json";
const blockBytes = 262144;
// A block the program said it has not saved, while the content site is out of reach, is not
// asked for again for this long (or until the browser says it is back online): each refusal
// would be one more failed request in the console, and the answer would be the same.
const missingRetryMs = 30000;
const notSavedText = "This map area has not been saved. Reconnect to load it.";

// A PMTiles source that turns every read into the map blocks that cover it. Blocks are shared
// by all reads that need them and held for the life of the page; a failed one is asked for
// again next time.
class blockSource {
  constructor(url, bytes) {
    this.url = url;
    this.bytes = bytes;
    this.blocks = new Map();
    this.missing = new Map(); // block index -> when it was found missing
    window.addEventListener("online", () => this.missing.clear());
  }

  getKey() {
    return this.url;
  }

  block(index) {
    let pending = this.blocks.get(index);
    if (pending) return pending;
    const missingSince = this.missing.get(index);
    if (missingSince !== undefined && Date.now() - missingSince < missingRetryMs) {
      return Promise.reject(new Error(notSavedText));
    }
    const start = index * blockBytes;
    const end = Math.min(start + blockBytes, this.bytes) - 1;
    // "no-store": the browser would otherwise queue simultaneous requests for this one URL behind
    // its cache entry and send them one at a time; the program keeps every block it served.
    pending = fetch(encodeURI(this.url), { cache: "no-store", headers: { Range: "bytes=" + start + "-" + end } }).then(async (reply) => {
      if (reply.status !== 206) {
        const text = (await reply.text().catch(() => "")).trim();
        throw Object.assign(new Error(text || "The map could not be read (" + reply.status + ")."), { status: reply.status });
      }
      const data = await reply.arrayBuffer();
      if (data.byteLength !== end - start + 1) throw new Error("The map sent a piece of the wrong size.");
      return data;
    });
    pending.catch((err) => {
      this.blocks.delete(index);
      if (err.message === notSavedText) this.missing.set(index, Date.now());
    });
    this.blocks.set(index, pending);
    return pending;
  }

  async getBytes(offset, length) {
    const stop = Math.min(offset + length, this.bytes);
    if (stop <= offset) return { data: new ArrayBuffer(0) };
    const first = Math.floor(offset / blockBytes);
    const last = Math.floor((stop - 1) / blockBytes);
    const parts = [];
    for (let i = first; i <= last; i++) parts.push(this.block(i));
    const blocks = await Promise.all(parts);
    const out = new Uint8Array(stop - offset);
    let at = 0;
    blocks.forEach((data, k) => {
      const base = (first + k) * blockBytes;
      const from = Math.max(offset, base) - base;
      const to = Math.min(stop, base + data.byteLength) - base;
      out.set(new Uint8Array(data, from, to - from), at);
      at += to - from;
    });
    return { data: out.buffer };
  }
}

// Leaflet tiles from the archive. A tile that cannot be had is left blank and reported once.
function atlasLayer(archive, header, onMissing) {
  const Layer = L.GridLayer.extend({
    createTile(coords, done) {
      const img = document.createElement("img");
      img.alt = "";
      img.setAttribute("role", "presentation");
      archive
        .getZxy(coords.z, coords.x, coords.y)
        .then((tile) => {
          if (!tile) {
            done(null, img);
            return;
          }
          img.onload = () => {
            URL.revokeObjectURL(img.src);
            done(null, img);
          };
          img.onerror = () => done(new Error("A map tile could not be shown."), img);
          img.src = URL.createObjectURL(new Blob([tile.data], { type: "image/png" }));
          img.dataset.tile = coords.z + "/" + coords.x + "/" + coords.y;
        })
        .catch((err) => {
          img.classList.add("missing");
          onMissing(err);
          done(err, img);
        });
      return img;
    },
  });
  return new Layer({
    minZoom: 0,
    maxZoom: header.maxZoom + 2,
    maxNativeZoom: header.maxZoom,
    noWrap: true,
    bounds: L.latLngBounds([header.minLat, header.minLon], [header.maxLat, header.maxLon]),
    attribution: "Demo atlas, drawn for this library",
  });
}

let map = null;

// The view kept in the address ("/?view=map&z=4&lat=…&lon=…"), so a reload or a shared link
// returns to it.
function viewFromAddress(header) {
  const q = new URLSearchParams(window.location.search);
  const z = Number(q.get("z"));
  const lat = Number(q.get("lat"));
  const lon = Number(q.get("lon"));
  const ok = q.has("z") && q.has("lat") && q.has("lon") && [z, lat, lon].every(Number.isFinite);
  if (!ok) return { center: [header.centerLat, header.centerLon], zoom: header.centerZoom };
  return { center: [lat, lon], zoom: Math.max(0, Math.min(header.maxZoom + 2, Math.round(z))) };
}

function keepViewInAddress() {
  if (!map) return;
  const c = map.getCenter();
  const q = new URLSearchParams(window.location.search);
  if (q.get("view") !== "map") return;
  q.set("z", String(map.getZoom()));
  q.set("lat", c.lat.toFixed(5));
  q.set("lon", c.lng.toFixed(5));
  window.history.replaceState(window.history.state, "", window.location.pathname + "?" + q.toString());
}

async function showMap(root) {
  if (map) {
    map.remove();
    map = null;
  }
  const h = document.createElement("h1");
  h.textContent = "Atlas of the Sollaran Reaches";
  const note = document.createElement("p");
  note.className = "muted";
  note.textContent = "Drag to move, use + and \u2212 or the mouse wheel to zoom. Areas you look at are kept for offline use.";
  const notice = document.createElement("p");
  notice.className = "error map-notice";
  notice.setAttribute("role", "status");
  notice.hidden = true;
  const box = document.createElement("div");
  box.className = "map";
  box.id = "map";
  box.setAttribute("role", "region");
  box.setAttribute("aria-label", "Map of the Sollaran Reaches");
  root.replaceChildren(h, note, notice, box);
  document.title = "Map \u2013 Sollaran Vorix";

  const say = (text) => {
    notice.textContent = text;
    notice.hidden = false;
  };
  const got = await window.vorix.fetchSite(releasePath);
  if (root.dataset.view !== "map") return;
  if (got.problem) return say(got.problem);
  let release;
  try {
    release = await got.reply.json();
  } catch (e) {
    return say("The map's release could not be read.");
  }
  const entry = Array.isArray(release.archives) ? release.archives.find((a) => a && typeof a.url === "string") : null;
  if (!entry || release.blockBytes !== blockBytes) return say("No map has been published for this library.");

  const archive = new PMTiles(new blockSource(entry.url, entry.bytes));
  let header;
  try {
    header = await archive.getHeader();
  } catch (err) {
    return say(missingSentence(err));
  }
  if (root.dataset.view !== "map") return;
  map = L.map(box, { zoomControl: true, worldCopyJump: false, maxBoundsViscosity: 1 });
  map.setMaxBounds(L.latLngBounds([header.minLat, header.minLon], [header.maxLat, header.maxLon]).pad(0.05));
  let reported = false;
  atlasLayer(archive, header, (err) => {
    if (reported) return;
    reported = true;
    say(missingSentence(err));
  }).addTo(map);
  const view = viewFromAddress(header);
  map.setView(view.center, view.zoom);
  map.on("moveend", keepViewInAddress);
}

// One sentence: what is missing and how to have it all.
function missingSentence(err) {
  if (err.message === notSavedText) {
    return "This part of the map has not been saved on this device; reconnect to see it, or use \u201cDownload everything\u201d in the offline panel to keep the whole map.";
  }
  // Past the block that is not saved, the map range server refuses with 502 only what the site
  // sent wrong, and with 507 a block it could not keep.
  return window.vorix.sentenceFor(err.status === 507 ? "notKept" : err.status === 502 ? "site" : "other");
}

window.vorix.views.map = showMap;
