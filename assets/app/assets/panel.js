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
  let stopped = false;
  let clearAsked = false;
  let confirmDismissed = false;
  let samples = []; // [milliseconds, completedBytes] while downloading, for the rate

  const $ = (id) => document.getElementById(id);

  function show(id, yes) {
    $(id).hidden = !yes;
  }

  function setText(id, text) {
    const node = $(id);
    node.textContent = text || "";
    node.hidden = !text;
  }

  function rate(s) {
    if (s.phase !== "downloading") {
      samples = [];
      return 0;
    }
    const now = Date.now();
    const last = samples[samples.length - 1];
    if (last && s.completedBytes < last[1]) samples = [];
    samples.push([now, s.completedBytes]);
    samples = samples.filter((p) => now - p[0] <= 10000);
    const first = samples[0];
    const seconds = (now - first[0]) / 1000;
    return seconds >= 0.9 ? (s.completedBytes - first[1]) / seconds : 0;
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
    const visible =
      s.totalFiles > 0 && (running || s.phase === "paused" || ((s.phase === "ready" || s.phase === "error") && s.mode !== ""));
    show("panel-progress-box", visible);
    if (!visible) return;
    const bar = $("panel-progress");
    bar.max = Math.max(1, s.totalBytes);
    bar.value = Math.min(s.completedBytes, bar.max);
    $("panel-progress-label").textContent =
      s.phase === "checking" ? "Checking the download list" : s.mode === "portal" ? "Portal download" : "Download progress";
    let text =
      s.completedFiles + " of " + s.totalFiles + " files, " + v.sizeText(s.completedBytes) + " of " + v.sizeText(s.totalBytes);
    const perSecond = rate(s);
    if (perSecond > 0) {
      text += ", " + v.sizeText(perSecond) + "/s";
      const left = (s.totalBytes - s.completedBytes) / perSecond;
      if (left > 0) text += ", about " + v.durationText(left) + " left";
    }
    $("panel-counts").textContent = text;
  }

  function apply(s) {
    status = s;
    $("panel").dataset.phase = s.phase;
    $("panel").dataset.busy = String(!!s.busy);
    $("panel-phase").textContent = phaseWords[s.phase] || s.phase;
    $("panel-summary").textContent = summary(s);
    setText("panel-message", s.message);
    setText("panel-error", s.error);
    progress(s);

    const confirming = s.phase === "confirm" && !s.busy && !confirmDismissed;
    show("panel-confirm", confirming);
    if (confirming) {
      $("panel-confirm-text").textContent =
        "Downloading everything saves " + s.totalFiles + " files, " + v.sizeText(s.totalBytes) + " in all, on this device" +
        (s.storageLocation ? " (in " + s.storageLocation + ")" : "") + ".";
    }
    if (s.busy) clearAsked = false;
    show("panel-clear-confirm", clearAsked && !s.busy);
    show("panel-reload", !!s.reloadReady && !s.busy);

    $("panel-prepare").disabled = !!s.busy;
    $("panel-update").disabled = !!s.busy;
    $("panel-clear").disabled = !!s.busy;
    $("panel-pause").disabled = !s.busy || s.phase === "clearing";
    $("panel-resume").disabled = !!s.busy || !s.canResume;
    $("panel-quit").disabled = false;
    document.dispatchEvent(new CustomEvent("vorix-status", { detail: s }));
  }

  function unavailable(text) {
    $("panel-phase").textContent = "Not available";
    $("panel-summary").textContent = text;
    document.querySelectorAll("#panel .actions button").forEach((b) => (b.disabled = true));
  }

  function schedule() {
    clearTimeout(timer);
    if (stopped) return;
    timer = setTimeout(poll, status && status.busy ? busyPoll : idlePoll);
  }

  function handle(result) {
    if (result.status) {
      apply(result.status);
      return true;
    }
    setText("panel-failure", result.problem);
    return false;
  }

  async function poll() {
    const result = await v.control(null);
    if (stopped) return;
    if (result.status) {
      apply(result.status);
      // An interrupted download carries on by itself when the page finds it on loading.
      if (firstRead && result.status.phase === "paused" && result.status.canResume && !result.status.busy) {
        firstRead = false;
        await send({ action: "resume" });
        return;
      }
      firstRead = false;
    } else if (!v.token) {
      unavailable(result.problem);
      return;
    } else {
      $("panel-phase").textContent = "Not connected";
      setText("panel-failure", result.problem);
    }
    schedule();
  }

  async function send(body) {
    setText("panel-failure", "");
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
    confirmDismissed = false;
    $("panel-phase").textContent = "Finding out how much there is to download\u2026";
    send({ action: "prepare" }).then(function () {
      if (!$("panel-confirm").hidden) $("panel-confirm-yes").focus();
    });
  });
  // The two questions the panel asks: yes sends the action, no puts the focus back on the
  // button that asked.
  function question(box, yes, no, action, asker, onAnswer) {
    const answer = (yesSaid) => {
      onAnswer();
      show(box, false);
      if (yesSaid) sendAction(action);
      else $(asker).focus();
    };
    bind(yes, () => answer(true));
    bind(no, () => answer(false));
  }
  const sendAction = (action) => send({ action: action });
  question("panel-confirm", "panel-confirm-yes", "panel-confirm-no", "full", "panel-prepare", () => (confirmDismissed = true));
  question("panel-clear-confirm", "panel-clear-yes", "panel-clear-no", "clear", "panel-clear", () => (clearAsked = false));
  bind("panel-update", () => sendAction("update"));
  bind("panel-pause", () => sendAction("pause"));
  bind("panel-resume", () => sendAction("resume"));
  bind("panel-clear", function () {
    clearAsked = true;
    show("panel-clear-confirm", true);
    $("panel-clear-no").focus();
  });
  bind("panel-reload-now", () => window.location.reload());
  bind("panel-quit", async function () {
    const result = await v.control({ action: "quit" });
    if (!handle(result)) return;
    stopped = true;
    clearTimeout(timer);
    $("panel-phase").textContent = "The program has stopped";
    setText("panel-message", "Sollaran Vorix has been closed. Start it again to keep reading; saved files stay on this device.");
    document.querySelectorAll("#panel button").forEach((b) => (b.disabled = true));
  });

  v.panel = {
    status: () => status,
    // The library's "download this portal" buttons.
    downloadPortal: (portal) => send({ action: "portal", portalId: portal.id, prefixes: portal.prefixes }),
  };

  document.addEventListener("DOMContentLoaded", poll);
})();
