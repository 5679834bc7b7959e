// Start-up of the page: the control token, small helpers the other scripts share, and the
// router that picks the view from the address.
//
// Views: "/" the library, "/?doc=<site path>" the reader, "/?view=map" the map, "/?view=about"
// the version and licences, "/research-development" and "/research-development/<name>" the section pages. The local
// program serves the same index page for all of them.
"use strict";

(function () {
  // The local program writes this object into the page; a page served from anywhere else has
  // none, and the offline panel says so.
  const desktop = window.__VORIX_DESKTOP__ || {};
  const token = typeof desktop.token === "string" ? desktop.token : "";
  const controlPath = "/_vorix/desktop";

  function element(tag, className, text) {
    const node = document.createElement(tag);
    if (className) node.className = className;
    if (text !== undefined) node.textContent = text;
    return node;
  }

  // 1,536 -> "1.5 KiB": binary units, one decimal below ten.
  function sizeText(bytes) {
    const n = Number(bytes) || 0;
    if (n < 1024) return n === 1 ? "1 byte" : n + " bytes";
    const units = ["KiB", "MiB", "GiB", "TiB"];
    let v = n / 1024;
    let u = 0;
    while (v >= 1024 && u < units.length - 1) {
      v /= 1024;
      u++;
    }
    return (v < 10 ? v.toFixed(1) : Math.round(v).toString()) + " " + units[u];
  }

  function durationText(seconds) {
    const s = Math.max(1, Math.round(seconds));
    if (s < 60) return s + (s === 1 ? " second" : " seconds");
    const m = Math.round(s / 60);
    if (m < 60) return m + (m === 1 ? " minute" : " minutes");
    const h = Math.floor(m / 60);
    return h + " h " + (m % 60) + " min";
  }

  // The local program answers a refusal with one plain sentence; that is what the reader sees.
  async function replyText(reply) {
    let text = "";
    try {
      text = (await reply.text()).trim();
    } catch (e) {
      text = "";
    }
    return text || "The request failed (" + reply.status + ").";
  }

  // The reader's sentence for each kind of failure. The program names the kind (`errorKind` in
  // its status record) where the failure arose, from a system error code, a network code, a
  // reply status or a check, so the sentence never depends on the language of the program's or
  // the system's texts; those stay behind "Details" for whoever needs them.
  const sentences = {
    offline: "The library's website cannot be reached right now. Check the internet connection; saved files still open.",
    site: "The library's website did not send what it published, so nothing was replaced. Try again later.",
    diskFull: "The drive that holds the saved files is full. Free some space on it, then press Resume.",
    permission: "The program may not write to the folder that holds the saved files. Allow it to write there, then press Resume.",
    missing: "The library's website does not have this document.",
    notSaved: "This has not been saved on this device, and the library's website cannot be reached right now. Check the internet connection; saved files still open.",
    notKept: "This could not be saved on this device. Check that its drive has free space, then try again.",
    restarted: "The program was started again since this page opened. Reload the page to continue.",
    other: "This step did not complete. Try again later.",
  };

  function sentenceFor(kind) {
    return sentences[kind] || sentences.other;
  }

  // The kind of a refusal of a site file, by its status. A site that does not have a file is
  // answered 502 like one out of reach; the program then writes the site's status into its text
  // as a number in parentheses, which no translation of the system's texts touches.
  function replyKind(status, text) {
    if (status === 502) return /\((404|410)\)/.test(text) ? "missing" : "notSaved";
    if (status === 507) return "notKept";
    return "other";
  }

  // Fills `node` with `sentence` and, when there is one, a "Details" disclosure holding the
  // program's own `details`; with no sentence, empties and hides it. The same problem shown
  // again leaves the node as it is, so a disclosure the reader opened stays open across polls.
  function showProblem(node, sentence, details, kind) {
    const key = JSON.stringify([sentence || "", details || ""]);
    if (node.dataset.shown === key && node.hidden === !sentence) return;
    node.dataset.shown = key;
    if (!sentence) {
      node.replaceChildren();
      delete node.dataset.kind;
      node.hidden = true;
      return;
    }
    node.replaceChildren(element("p", "problem", sentence));
    if (details) {
      const disclosure = element("details", "details");
      disclosure.append(element("summary", "", "Details"), element("p", "details-text", details));
      node.appendChild(disclosure);
    }
    node.dataset.kind = kind || "other";
    node.hidden = false;
  }

  // The reader's own answers (a "Not now") kept in this origin's storage, so that they hold
  // across reloads and restarts of the program on its remembered port.
  const remembered = {
    get(name) {
      try {
        return JSON.parse(window.localStorage.getItem("vorix." + name));
      } catch (e) {
        return null;
      }
    },
    set(name, value) {
      try {
        if (value === null || value === undefined) window.localStorage.removeItem("vorix." + name);
        else window.localStorage.setItem("vorix." + name, JSON.stringify(value));
      } catch (e) {
        // storage refused (a private window): the answer holds for this page only
      }
    },
  };

  // Fetches a site file. Resolves with { reply } when it came, or { problem: sentence, details }
  // when it cannot be had: not saved while the content site is out of reach, missing, or no
  // program. `details` is the program's own text, when it sent one.
  async function fetchSite(sitePath, init) {
    let reply;
    try {
      reply = await fetch(sitePath, init);
    } catch (e) {
      return { problem: "The program that serves this library is not running. Start it again to continue." };
    }
    if (reply.ok) return { reply: reply };
    if (reply.status === 404) return { problem: "This page does not exist in the library." };
    const text = await replyText(reply);
    return { problem: sentenceFor(replyKind(reply.status, text)), details: text };
  }

  // One request to the control path with the token. Resolves with { status } (the status record)
  // or { problem } (a sentence for the reader, with the program's own text as `details` when it
  // refused; `gone` when nothing answered at all).
  async function control(body) {
    if (!token) return { problem: "The offline copy is managed by the Sollaran Vorix program; open this page from it." };
    const init = { headers: { "X-Vorix-Token": token }, cache: "no-store" };
    if (body) {
      init.method = "POST";
      init.headers["Content-Type"] = "application/json";
      init.body = JSON.stringify(body);
    }
    let reply;
    try {
      reply = await fetch(controlPath, init);
    } catch (e) {
      return { problem: "The program is not answering. It may have been closed.", gone: true };
    }
    // A refused token means another run of the program holds this address now.
    if (reply.status === 403) return { problem: sentenceFor("restarted"), details: await replyText(reply), kind: "restarted" };
    if (!reply.ok) return { problem: sentenceFor("other"), details: await replyText(reply) };
    try {
      return { status: await reply.json() };
    } catch (e) {
      return { problem: "The program sent a status that could not be read." };
    }
  }

  const views = {};

  function currentRoute() {
    const path = window.location.pathname.replace(/\/$/, "") || "/";
    const query = new URLSearchParams(window.location.search);
    if (path === "/research-development") return { view: "research", name: "" };
    const m = /^\/research-development\/([a-z0-9-]+)$/.exec(path);
    if (m) return { view: "research", name: m[1] };
    if (query.get("doc")) return { view: "reader", doc: query.get("doc") };
    if (query.get("view") === "map") return { view: "map" };
    if (query.get("view") === "about") return { view: "about" };
    return { view: "library" };
  }

  function render() {
    const route = currentRoute();
    const root = document.getElementById("view");
    document.querySelectorAll("[data-nav]").forEach(function (a) {
      if (a.dataset.nav === route.view || (route.view === "reader" && a.dataset.nav === "library")) {
        a.setAttribute("aria-current", "page");
      } else {
        a.removeAttribute("aria-current");
      }
    });
    root.dataset.view = route.view;
    const show = views[route.view];
    if (show) show(root, route);
  }

  // Same-page links change the view without reloading, so the panel keeps its state.
  function navigate(href) {
    window.history.pushState(null, "", href);
    render();
    const root = document.getElementById("view");
    root.focus({ preventScroll: true });
    window.scrollTo(0, 0);
  }

  document.addEventListener("click", function (event) {
    const a = event.target.closest && event.target.closest("a[href]");
    if (!a || event.defaultPrevented || event.button !== 0 || event.metaKey || event.ctrlKey || event.shiftKey) return;
    const url = new URL(a.href, window.location.href);
    if (url.origin !== window.location.origin || url.hash) return;
    event.preventDefault();
    navigate(url.pathname + url.search);
  });
  window.addEventListener("popstate", render);

  window.vorix = {
    token: token,
    element: element,
    sizeText: sizeText,
    durationText: durationText,
    fetchSite: fetchSite,
    sentenceFor: sentenceFor,
    showProblem: showProblem,
    remembered: remembered,
    control: control,
    views: views,
    navigate: navigate,
    render: render,
  };

  // Started from inside a zip in Explorer, the program runs from a temporary folder that Windows
  // empties later, and its saved files beside it go too: the program says so in the page.
  function showTemporaryFolderNotice() {
    if (desktop.inTemporaryFolder !== true) return;
    const notice = element("p", "notice error-box",
        "Sollaran Vorix is running from inside a zip file, in a temporary folder that Windows empties later " +
        "together with everything saved offline. Close this page, extract the zip first (right-click it, " +
        "Extract All), and start the program from the extracted folder.");
    notice.id = "temporary-folder-notice";
    notice.setAttribute("role", "alert");
    const header = document.querySelector("header.top");
    if (header) header.after(notice);
    else document.body.prepend(notice);
  }

  document.addEventListener("DOMContentLoaded", render);
  document.addEventListener("DOMContentLoaded", showTemporaryFolderNotice);
})();
