// Start-up of the page: the control token, the offline panel and the service worker.
"use strict";

(function () {
  // The local program writes this object into the page; a page served from anywhere else has
  // none, and the offline panel stays quiet.
  const desktop = window.__VORIX_DESKTOP__ || {};
  const token = typeof desktop.token === "string" ? desktop.token : "";

  function showStatus(record) {
    const text = document.getElementById("status-text");
    const json = document.getElementById("status-json");
    if (record === null) {
      text.textContent = "Offline panel not available yet";
      json.hidden = true;
      return;
    }
    text.textContent = "Status of the offline copy:";
    json.textContent = JSON.stringify(record, null, 2);
    json.hidden = false;
  }

  async function loadStatus() {
    if (!token) return showStatus(null);
    try {
      const reply = await fetch("/_vorix/desktop", {
        headers: { "X-Vorix-Token": token },
        cache: "no-store",
      });
      if (reply.status !== 200) return showStatus(null);
      showStatus(await reply.json());
    } catch (e) {
      showStatus(null);
    }
  }

  window.vorixDesktop = { token: token, refreshStatus: loadStatus };

  document.addEventListener("DOMContentLoaded", function () {
    loadStatus();
    if ("serviceWorker" in navigator && window.isSecureContext) {
      navigator.serviceWorker.register("/app-sw.js").catch(function () {});
    }
  });
})();
