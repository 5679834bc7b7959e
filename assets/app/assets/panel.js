// The offline panel: what the program is doing with the offline copy, and the actions on it.
// It reads the status record from the control path when the page loads, then every 500 ms
// while a job runs and every 3 s otherwise; every action's reply is a fresh status record too.
// Other views follow the record through the "vorix-status" event on document.
"use strict";

(function () {
  const v = window.vorix;
  const busyPoll = 500;
  const idlePoll = 3000;

  const phaseWords = {
    idle: "Nothing is being downloaded",
    paused: "Paused",
    checking: "Checking the library for changes",
    downloading: "Downloading",
    confirm: "Waiting for your confirmation",
    clearing: "Removing saved content",
    ready: "Ready",
    error: "The last step did not complete",
  };

  let status = null;
  let timer = 0;
  let firstRead = true;
  let stopped = false; // the program quit, from this tab or another: nothing polls or acts any more
  let gone = false; // the program does not answer: shown as stopped until it answers again
  let clearAsked = false;
  let quitAsked = false;
  // "Not now" holds for the question it answered, kept in this origin's storage (see
  // vorix.remembered). A Pause is kept by the program itself (`readerPaused`), so it holds in
  // every browser.
  let declined = v.remembered.get("declinedDownload"); // { totalBytes, totalFiles } of that question
  let samples = []; // [milliseconds, bytes on disk] while downloading, for the rate
  let loadedShell = null; // the app-shell manifest this page was loaded with
  let shellChanged = false; // a job replaced the app since this page loaded
  let lastPhase = "";
  let jobFailed = false; // the error shown ended a job (not a "prepare")
  let resumedJob = false; // the running job carries on one that was paused or failed
  let saving = { path: "", first: -1 }; // the entry being saved and the first savingBytes seen for it
  // What a paused or failed job kept, { mode, total, bytes }: while the job carries on over the
  // same work, the bar does not drop below it as the saved files are checked again.
  let kept = null;
  let titles = null; // Promise of site path -> how the library names that document
  const named = new Map(); // the same, once the catalogue was read
  const sizes = new Map(); // site path -> Promise of its size in the download inventory
  const known = new Map(); // site path -> that size, once found
  let unknownMessage = { text: "", phase: "" };
  const blockBytes = 4194304;
  // The room a download must leave on its drive, so that the system and the documents opened
  // later still fit.
  const spareBytes = 64 * 1048576;

  const $ = (id) => document.getElementById(id);

  function show(id, yes) {
    $(id).hidden = !yes;
  }

  function setText(id, text) {
    const node = $(id);
    node.textContent = text || "";
    node.hidden = !text;
  }

  // The bytes of the job on disk: the entries saved, and what the entry being saved holds (while
  // it runs, resumed plus received, so that the bar moves inside a large file; after a pause or
  // a failure, the part kept for the next start to continue from).
  function doneBytes(s) {
    const done = s.completedBytes + (Number(s.savingBytes) || 0);
    const running = s.busy && (s.phase === "checking" || s.phase === "downloading");
    if (running && kept && kept.mode === s.mode && kept.total === s.totalBytes) return Math.max(done, kept.bytes);
    return done;
  }

  function rate(s, done) {
    if (s.phase !== "downloading") {
      samples = [];
      return 0;
    }
    const now = Date.now();
    const last = samples[samples.length - 1];
    if (last && done < last[1]) samples = [];
    samples.push([now, done]);
    samples = samples.filter((p) => now - p[0] <= 10000);
    const first = samples[0];
    const seconds = (now - first[0]) / 1000;
    return seconds >= 0.9 ? (done - first[1]) / seconds : 0;
  }

  // "3.2 of 7.6 MiB": the unit once when both sides share it.
  function ofText(part, whole) {
    const a = v.sizeText(part);
    const b = v.sizeText(whole);
    const unit = (t) => t.replace(/^[0-9.]+ /, "");
    return unit(a) === unit(b) ? a.replace(/ \S+$/, "") + " of " + b : a + " of " + b;
  }

  // The size of an entry of the download inventory, looked up in the shard whose first and last
  // paths enclose it (the published descriptors carry them), or in every shard otherwise.
  function entrySize(sitePath) {
    if (!sizes.has(sitePath)) sizes.set(sitePath, findSize(sitePath).catch(() => 0));
    return sizes.get(sitePath);
  }

  async function findSize(sitePath) {
    const decode = (p) => {
      try {
        return decodeURIComponent(p);
      } catch (e) {
        return p;
      }
    };
    const index = await v.fetchSite("/data/_core/app-offline-index.json");
    if (!index.reply) return 0;
    const shards = ((await index.reply.json()).shards || []).filter((d) => d && typeof d.url === "string");
    const encloses = (d) => typeof d.first === "string" && typeof d.last === "string" && decode(d.first) <= sitePath && sitePath <= decode(d.last);
    const likely = shards.filter(encloses);
    for (const d of likely.length ? likely : shards) {
      const got = await v.fetchSite(d.url);
      if (!got.reply) continue;
      const entries = await got.reply.json();
      const found = Array.isArray(entries) && entries.find((e) => Array.isArray(e) && typeof e[0] === "string" && decode(e[0]) === sitePath);
      if (found) return Number(found[1]) || 0;
    }
    return 0;
  }

  // The library's names of its documents, from the catalogue.
  async function readTitles() {
    const got = await v.fetchSite("/data/catalogue.json");
    const out = new Map();
    if (!got.reply) return out;
    const catalogue = await got.reply.json().catch(() => null);
    for (const portal of (catalogue && Array.isArray(catalogue.portals) ? catalogue.portals : [])) {
      for (const doc of Array.isArray(portal.documents) ? portal.documents : []) {
        if (doc && typeof doc.path === "string" && typeof doc.title === "string") out.set(doc.path, doc.title);
      }
    }
    return out;
  }

  // A site path as a reader knows it: a document by its title, a map archive as the map, any
  // other file by its name.
  function fileWords(path) {
    if (!titles) {
      titles = readTitles().catch(() => new Map());
      titles.then((found) => {
        found.forEach((title, p) => named.set(p, title));
        if (status && status.phase === "downloading") apply(status);
      });
    }
    if (named.has(path)) return "\u201c" + named.get(path) + "\u201d";
    if (path.endsWith(".pmtiles")) return "the map";
    let name = path.slice(path.lastIndexOf("/") + 1);
    try {
      name = decodeURIComponent(name);
    } catch (e) {
      // shown as written
    }
    return "the file \u201c" + name + "\u201d";
  }

  // "Saving the map: 5.2 of 8.5 MiB (4.0 MiB of it kept from before)": what is being saved and
  // how far, once bytes of it are on disk. A job that carries on a paused one starts a large
  // file from its kept blocks, so the first figure seen for that file, in whole blocks, is what
  // was kept.
  function savingText(s) {
    const path = s.message.slice("Saving ".length);
    const bytes = Number(s.savingBytes) || 0;
    if (path !== saving.path) saving = { path: path, first: -1 };
    const what = "Saving " + fileWords(path);
    if (bytes <= 0) return what;
    if (saving.first < 0) saving.first = bytes;
    if (!sizes.has(path)) {
      entrySize(path).then((n) => {
        known.set(path, n);
        if (status && saving.path === path) apply(status);
      });
    }
    const size = known.get(path) || 0;
    let text = what + ": " + (size >= bytes ? ofText(bytes, size) : v.sizeText(bytes) + " so far");
    const from = Math.floor(saving.first / blockBytes) * blockBytes;
    if (resumedJob && from > 0) text += " (" + v.sizeText(from) + " of it kept from before)";
    return text;
  }

  // Each message of the program belongs to the phase it was written in; an old one stays in the
  // record beside later phases ("Saving …" under a failure, "Portal content is saved" beside the
  // next question), and is not shown there.
  const messagePhases = [
    [/^Saving /, "downloading"],
    [/^Paused\.|^An earlier download can be resumed/, "paused"],
    [/^Portal content is saved|up to date|was removed from this device/, "ready"],
  ];

  function messageFor(s) {
    if (!s.message) return "";
    const known = messagePhases.find((m) => m[0].test(s.message));
    if (!known) {
      if (unknownMessage.text !== s.message) unknownMessage = { text: s.message, phase: s.phase };
      return unknownMessage.phase === s.phase ? s.message : "";
    }
    if (known[1] !== s.phase) return "";
    if (s.phase === "downloading") return savingText(s);
    // A full job always offers a reload; without a new app there is nothing to reload for.
    if (!shellChanged) return s.message.replace(/ Reload to continue\.$/, "");
    return s.message;
  }

  async function shellText() {
    try {
      const reply = await fetch("/app-shell.json", { cache: "no-store" });
      return reply.ok ? await reply.text() : null;
    } catch (e) {
      return null;
    }
  }

  // Whether the app-shell manifest differs from the one the page loaded with.
  async function checkShell() {
    const now = await shellText();
    shellChanged = loadedShell !== null && now !== null && now !== loadedShell;
    if (status) apply(status);
  }

  function summary(s) {
    if (s.fullReady) return "Everything is saved on this device for offline use.";
    const portals = Object.keys(s.portalReady || {}).length;
    if (portals > 0) {
      return (portals === 1 ? "One portal is" : portals + " portals are") + " saved for offline use. Documents you open are kept too.";
    }
    return "Documents you open are kept for offline reading. Nothing has been downloaded as a whole yet.";
  }

  function progress(s) {
    const running = s.phase === "checking" || s.phase === "downloading";
    // A failed "prepare" leaves the last job's counters beside the new totals: the progress
    // belongs to an error only when that error ended a job.
    const jobOutcome = s.phase === "ready" || (s.phase === "error" && jobFailed);
    const visible = s.totalFiles > 0 && (running || s.phase === "paused" || (jobOutcome && s.mode !== ""));
    show("panel-progress-box", visible);
    show("panel-compact", visible && s.phase !== "checking");
    if (!visible) return;
    const bar = $("panel-progress");
    const done = doneBytes(s);
    bar.max = Math.max(1, s.totalBytes);
    bar.value = Math.min(done, bar.max);
    $("panel-progress-label").textContent =
      s.phase === "checking" ? "Checking the download list" : s.mode === "portal" ? "Portal download" : "Download progress";
    let text =
      s.completedFiles + " of " + s.totalFiles + " files, " + v.sizeText(done) + " of " + v.sizeText(s.totalBytes);
    const perSecond = rate(s, done);
    if (perSecond > 0) {
      text += ", " + v.sizeText(perSecond) + "/s";
      const left = (s.totalBytes - done) / perSecond;
      if (left > 0) text += ", about " + v.durationText(left) + " left";
    }
    $("panel-counts").textContent = text;
    $("panel-compact").textContent = Math.floor((100 * bar.value) / bar.max) + " %";
  }

  function isDeclined(s) {
    return !!declined && declined.totalBytes === s.totalBytes && declined.totalFiles === s.totalFiles;
  }

  // The folder's own name, as the reader sees it in a file manager; the whole path is shown too.
  function folderName(location) {
    const parts = location.split(/[\\/]/).filter((part) => part !== "");
    return parts.length > 1 ? parts[parts.length - 1] : location;
  }

  // The bytes the download still has to fetch: the selection less the copies already saved,
  // which a "prepare" counts as completed.
  function bytesToFetch(s) {
    return Math.max(0, s.totalBytes - (Number(s.completedBytes) || 0));
  }

  // The confirm says what the download saves and where, and how much room its drive has; when
  // what is still to fetch would leave less than the spare space, it says so and offers nothing.
  function showConfirm(s) {
    const where = s.storageLocation || "";
    $("panel-confirm-text").textContent =
      "Downloading everything saves " + s.totalFiles + " files, " + v.sizeText(s.totalBytes) + " in all, on this device" +
      (where ? ", in the folder \u201c" + folderName(where) + "\u201d" : "") + ".";
    setText("panel-confirm-folder", where ? "Where: " + where : "");
    const free = typeof s.freeBytes === "number" && s.freeBytes >= 0 ? s.freeBytes : -1;
    const toFetch = bytesToFetch(s);
    const room = free < 0 || free - toFetch >= spareBytes;
    let space = "";
    if (free >= 0 && room) {
      const fetched = toFetch === 0 ? "All of it is on this device already; " :
        toFetch < s.totalBytes ? v.sizeText(toFetch) + " of it still have to be downloaded, and " : "";
      space = fetched + v.sizeText(free) + " are free on that drive.";
    } else if (!room) {
      space = "There is not enough free space on that drive: " + v.sizeText(toFetch) + " still have to be downloaded, " +
        v.sizeText(spareBytes) + " should stay free, and only " + v.sizeText(free) + " are free. Free at least " +
        v.sizeText(toFetch + spareBytes - free) + " there; the download is offered as soon as there is room.";
    }
    setText("panel-confirm-space", space);
    $("panel-confirm-space").classList.toggle("problem", !room);
    $("panel").dataset.room = String(room);
    show("panel-confirm-yes", room);
  }

  function apply(s) {
    if (stopped) return;
    if (gone) {
      gone = false;
      document.querySelectorAll("#panel .confirm button").forEach((b) => (b.disabled = false));
      v.showProblem($("panel-failure"), "");
    }
    if (s.busy && !(status && status.busy)) {
      // A new job: what it saves first is seen afresh.
      resumedJob = lastPhase === "paused" || lastPhase === "error";
      saving = { path: "", first: -1 };
    }
    if (!s.busy) {
      if (status && (status.busy || status.phase !== s.phase)) jobFailed = !!status.busy && s.phase === "error";
      lastPhase = s.phase;
      if (s.phase === "paused" || (s.phase === "error" && jobFailed)) {
        kept = { mode: s.mode, total: s.totalBytes, bytes: s.completedBytes + (Number(s.savingBytes) || 0) };
      } else if (s.phase === "ready" || s.phase === "idle") {
        kept = null;
      }
      note("");
    }
    if (s.phase === "clearing") kept = null;
    if (s.reloadReady && !s.busy && !(status && status.reloadReady && !status.busy)) checkShell();
    status = s;
    $("panel").dataset.phase = s.phase;
    $("panel").dataset.busy = String(!!s.busy);
    $("panel-phase").textContent = phaseWords[s.phase] || s.phase;
    $("panel-summary").textContent = summary(s);
    progress(s);
    setText("panel-message", messageFor(s));
    const failed = s.phase === "error" && !!s.error;
    v.showProblem($("panel-error"), failed ? v.sentenceFor(s.errorKind) : "", s.error, s.errorKind);

    const confirming = s.phase === "confirm" && !s.busy && !isDeclined(s);
    show("panel-confirm", confirming);
    if (confirming) showConfirm(s);
    if (s.busy) clearAsked = false;
    show("panel-clear-confirm", clearAsked && !s.busy);
    show("panel-quit-confirm", quitAsked);
    show("panel-reload", !!s.reloadReady && !s.busy && s.phase === "ready" && shellChanged);

    $("panel-prepare").disabled = !!s.busy;
    $("panel-update").disabled = !!s.busy;
    // While a download runs, Clear says to pause first (the program would not clear then).
    $("panel-clear").disabled = !!s.busy && s.phase === "clearing";
    $("panel-pause").disabled = !s.busy || s.phase === "clearing";
    $("panel-resume").disabled = !!s.busy || !s.canResume;
    $("panel-quit").disabled = quitAsked;
    document.dispatchEvent(new CustomEvent("vorix-status", { detail: s }));
  }

  function note(text) {
    setText("panel-note", text);
  }
  const pauseFirst = "A download is running. Pause it first, then clear the saved content.";

  function unavailable(text) {
    $("panel-phase").textContent = "Not available";
    $("panel-summary").textContent = text;
    document.querySelectorAll("#panel .actions button").forEach((b) => (b.disabled = true));
  }

  function schedule() {
    clearTimeout(timer);
    if (stopped) return;
    timer = setTimeout(poll, status && status.busy && !gone ? busyPoll : idlePoll);
  }

  function handle(result) {
    if (result.status) {
      apply(result.status);
      return true;
    }
    failure(result);
    return false;
  }

  // A program that does not answer has stopped; the others' refusals get their sentence, with
  // the program's text under "Details".
  function failure(result) {
    if (result.gone) return showStopped();
    $("panel-phase").textContent = "Not connected";
    v.showProblem($("panel-failure"), result.problem, result.details, result.kind);
  }

  async function poll() {
    const result = await v.control(null);
    if (stopped) return;
    if (result.status) {
      apply(result.status);
      // An interrupted download carries on by itself when the page finds it on loading; one the
      // reader paused, here or in any other browser, stays paused.
      const s = result.status;
      if (firstRead && s.phase === "paused" && s.canResume && !s.busy && !s.readerPaused) {
        firstRead = false;
        await send({ action: "resume" });
        return;
      }
      firstRead = false;
    } else if (!v.token) {
      unavailable(result.problem);
      return;
    } else {
      failure(result);
    }
    schedule();
  }

  async function send(body) {
    v.showProblem($("panel-failure"), "");
    const result = await v.control(body);
    if (!stopped) {
      handle(result);
      schedule();
    }
    return result;
  }

  function bind(id, fn) {
    $(id).addEventListener("click", fn);
  }

  bind("panel-prepare", function () {
    declined = null;
    v.remembered.set("declinedDownload", null);
    $("panel-phase").textContent = "Finding out how much there is to download\u2026";
    send({ action: "prepare" }).then(function () {
      if ($("panel-confirm").hidden) return;
      $($("panel-confirm-yes").hidden ? "panel-confirm-no" : "panel-confirm-yes").focus();
    });
  });
  // The questions the panel asks: yes sends the action, no puts the focus back on the button
  // that asked.
  function question(box, yes, no, action, asker, onAnswer) {
    const answer = (yesSaid) => {
      onAnswer(yesSaid);
      show(box, false);
      if (yesSaid) sendAction(action);
      else $(asker).focus();
    };
    bind(yes, () => answer(true));
    bind(no, () => answer(false));
  }
  const sendAction = (action) => {
    if (action === "quit") return quit();
    return send({ action: action }).then(function (result) {
      // The download has started: the focus goes to what now acts on it.
      if (action === "full" && !$("panel-pause").disabled) $("panel-pause").focus();
      // A clear is refused while a job runs (one may have started in another tab meanwhile).
      const s = result.status;
      if (action === "clear" && s && s.busy && s.phase !== "clearing") note(pauseFirst);
    });
  };
  question("panel-confirm", "panel-confirm-yes", "panel-confirm-no", "full", "panel-prepare", function (yes) {
    declined = yes || !status ? null : { totalBytes: status.totalBytes, totalFiles: status.totalFiles };
    v.remembered.set("declinedDownload", declined);
  });
  question("panel-clear-confirm", "panel-clear-yes", "panel-clear-no", "clear", "panel-clear", () => (clearAsked = false));
  question("panel-quit-confirm", "panel-quit-yes", "panel-quit-no", "quit", "panel-quit", function () {
    quitAsked = false;
    $("panel-quit").disabled = false;
  });
  bind("panel-update", () => sendAction("update"));
  bind("panel-pause", () => sendAction("pause"));
  bind("panel-resume", () => sendAction("resume"));
  bind("panel-clear", function () {
    if (status && status.busy) {
      note(pauseFirst);
      return;
    }
    clearAsked = true;
    show("panel-clear-confirm", true);
    $("panel-clear-no").focus();
  });
  bind("panel-quit", function () {
    quitAsked = true;
    show("panel-quit-confirm", true);
    $("panel-quit").disabled = true;
    $("panel-quit-no").focus();
  });
  bind("panel-reload-now", () => window.location.reload());
  bind("panel-toggle", function () {
    const open = !$("panel").classList.contains("open");
    $("panel").classList.toggle("open", open);
    $("panel-toggle").setAttribute("aria-expanded", String(open));
  });

  // The program stopped: nothing on the page can act any more, and nothing of before stays
  // beside it.
  function showStopped() {
    gone = !stopped;
    $("panel").dataset.phase = "stopped";
    $("panel-phase").textContent = "The program has stopped";
    setText("panel-message", "Sollaran Vorix has been closed. Start it again to keep reading; saved files stay on this device.");
    setText("panel-compact", "");
    show("panel-progress-box", false);
    note("");
    v.showProblem($("panel-error"), "");
    v.showProblem($("panel-failure"), "");
    ["panel-confirm", "panel-clear-confirm", "panel-quit-confirm", "panel-reload"].forEach((id) => show(id, false));
    document.querySelectorAll("#panel .actions button, #panel .confirm button").forEach((b) => (b.disabled = true));
    document.dispatchEvent(new CustomEvent("vorix-stopped"));
  }

  function stop() {
    stopped = true;
    clearTimeout(timer);
    showStopped();
  }

  // Every tab of this program hears of a quit in one of them at once. The token tells this run
  // from a later one on the same address.
  const tabs = typeof BroadcastChannel === "function" ? new BroadcastChannel("vorix-program") : null;
  if (tabs) {
    tabs.onmessage = function (event) {
      if (v.token && event.data && event.data.quit === v.token) stop();
    };
  }

  async function quit() {
    const result = await v.control({ action: "quit" });
    if (!handle(result)) return;
    if (tabs) tabs.postMessage({ quit: v.token });
    stop();
  }

  v.panel = {
    status: () => status,
    stopped: () => stopped || gone,
    // The library's "download this portal" buttons.
    downloadPortal: (portal) => send({ action: "portal", portalId: portal.id, prefixes: portal.prefixes }),
  };

  document.addEventListener("DOMContentLoaded", async function () {
    loadedShell = await shellText();
    poll();
  });
})();
