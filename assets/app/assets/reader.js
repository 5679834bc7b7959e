// The reading view: lists the portals and documents of /data/catalogue.json and shows the one
// the reader picks. Documents are fetched by their site paths, so the local program can fetch
// a document it has not saved yet from the content site and keep it for offline reading.
"use strict";

(function () {
  const catalogueUrl = "/data/catalogue.json";

  function element(tag, className, text) {
    const node = document.createElement(tag);
    if (className) node.className = className;
    if (text !== undefined) node.textContent = text;
    return node;
  }

  function message(container, text, className) {
    container.replaceChildren(element("p", className || "muted", text));
  }

  async function openDocument(doc, button) {
    const title = document.getElementById("document-title");
    const body = document.getElementById("document-text");
    document.querySelectorAll(".portal button[aria-current]").forEach(function (b) {
      b.removeAttribute("aria-current");
    });
    button.setAttribute("aria-current", "true");
    title.textContent = doc.title || doc.path;
    message(body, "Loading\u2026");
    try {
      // encodeURI keeps the "/" separators and escapes blanks and "%" in file names.
      const reply = await fetch(encodeURI(doc.path));
      if (!reply.ok) {
        message(body, "This document cannot be loaded right now (" + reply.status + ").", "error");
        return;
      }
      body.replaceChildren(document.createTextNode(await reply.text()));
    } catch (e) {
      message(body, "This document cannot be loaded while offline.", "error");
    }
  }

  function showCatalogue(catalogue) {
    const container = document.getElementById("catalogue");
    const portals = Array.isArray(catalogue.portals) ? catalogue.portals : [];
    if (portals.length === 0) return message(container, "The library is empty.");
    container.replaceChildren();
    portals.forEach(function (portal) {
      const section = element("section", "portal");
      section.dataset.portal = portal.id || "";
      section.appendChild(element("h3", "", portal.title || portal.id || "Portal"));
      if (typeof portal.image === "string") {
        const img = element("img");
        img.src = encodeURI(portal.image);
        img.alt = "";
        img.loading = "lazy";
        section.appendChild(img);
      }
      const list = element("ul");
      (Array.isArray(portal.documents) ? portal.documents : []).forEach(function (doc) {
        if (!doc || typeof doc.path !== "string") return;
        const item = element("li");
        const button = element("button", "", doc.title || doc.path);
        button.type = "button";
        button.addEventListener("click", function () {
          openDocument(doc, button);
        });
        item.appendChild(button);
        list.appendChild(item);
      });
      section.appendChild(list);
      container.appendChild(section);
    });
  }

  async function loadCatalogue() {
    const container = document.getElementById("catalogue");
    try {
      const reply = await fetch(catalogueUrl);
      if (!reply.ok) return message(container, "The library cannot be loaded right now.", "error");
      showCatalogue(await reply.json());
    } catch (e) {
      message(container, "The library cannot be loaded while offline.", "error");
    }
  }

  document.addEventListener("DOMContentLoaded", loadCatalogue);
})();
