// The reading site: the library of portals from /data/catalogue.json, the reader for documents
// under /data/, and the research-development section pages. Every file is asked for by its site
// path, so the local program serves the saved copy or fetches and keeps it.
"use strict";

(function () {
  const v = window.vorix;
  const el = v.element;
  const catalogueUrl = "/data/catalogue.json";
  let catalogue = null;

  async function loadCatalogue() {
    if (catalogue) return { catalogue: catalogue };
    const got = await v.fetchSite(catalogueUrl);
    if (got.problem) return got;
    try {
      catalogue = await got.reply.json();
    } catch (e) {
      return { problem: "The library's catalogue could not be read." };
    }
    if (!Array.isArray(catalogue.portals)) catalogue.portals = [];
    return { catalogue: catalogue };
  }

  // The sentence for a reader, and the program's own text behind "Details" when there is one.
  function problemBox(got) {
    const box = el("div", "error-box");
    v.showProblem(box, got.problem, got.details);
    return box;
  }

  function problem(root, heading, got) {
    root.replaceChildren(el("h1", "", heading), problemBox(got));
  }

  function coverImage(portal) {
    const img = el("img", "cover");
    img.src = encodeURI(portal.image);
    img.alt = "";
    img.width = 320;
    img.height = 120;
    return img;
  }

  function docHref(path) {
    return "/?doc=" + encodeURIComponent(path);
  }

  // ---- library ----

  function savedText(portal, s) {
    if (!s) return "";
    if (s.portalReady && s.portalReady[portal.id]) return "Saved for offline use";
    if (s.fullReady) return "Saved with the whole library";
    if (s.busy && s.mode === "portal" && s.portalId === portal.id) return "Downloading\u2026";
    return "Not downloaded";
  }

  // A saved portal is offered an update (its files checked again and any change fetched); once
  // the program has quit, nothing on the page can act.
  function markSaved(s) {
    const stopped = v.panel.stopped();
    document.querySelectorAll(".portal[data-portal]").forEach(function (card) {
      const portal = { id: card.dataset.portal };
      const saved = !!(s && ((s.portalReady && s.portalReady[portal.id]) || s.fullReady));
      card.dataset.saved = String(saved);
      card.querySelector(".saved").textContent = savedText(portal, s);
      const button = card.querySelector("button.download");
      const verb = saved ? "Update this portal" : "Download this portal";
      button.textContent = verb;
      button.setAttribute("aria-label", verb + ": " + card.querySelector("h2").textContent);
      button.disabled = stopped || !s || !!s.busy;
    });
  }

  async function showLibrary(root) {
    root.replaceChildren(el("h1", "", "Library"), el("p", "muted", "Loading the catalogue\u2026"));
    const got = await loadCatalogue();
    if (root.dataset.view !== "library") return;
    if (got.problem) return problem(root, "Library", got);
    const cat = got.catalogue;
    const heading = el("h1", "", cat.title || "Library");
    const intro = el("p", "muted", "Pick a document to read it. Download a portal to keep all of it for offline reading.");
    const list = el("ul", "portals");
    cat.portals.forEach(function (portal) {
      const card = el("li", "portal");
      card.dataset.portal = portal.id || "";
      const titleId = "portal-" + portal.id;
      const h = el("h2", "", portal.title || portal.id);
      h.id = titleId;
      card.setAttribute("aria-labelledby", titleId);
      if (typeof portal.image === "string") card.appendChild(coverImage(portal));
      card.appendChild(h);
      const facts = el("p", "facts");
      facts.append(
        el("span", "size", (portal.files || 0) + " files, " + v.sizeText(portal.bytes || 0)),
        el("span", "saved", ""),
      );
      card.appendChild(facts);
      const docs = el("ul", "documents");
      (Array.isArray(portal.documents) ? portal.documents : []).forEach(function (doc) {
        if (!doc || typeof doc.path !== "string") return;
        const a = el("a", "", doc.title || doc.path);
        a.href = docHref(doc.path);
        const li = el("li");
        li.appendChild(a);
        docs.appendChild(li);
      });
      card.appendChild(docs);
      const button = el("button", "download", "Download this portal");
      button.type = "button";
      button.setAttribute("aria-label", "Download this portal: " + (portal.title || portal.id));
      button.addEventListener("click", function () {
        v.panel.downloadPortal(portal);
      });
      card.appendChild(button);
      list.appendChild(card);
    });
    root.replaceChildren(heading, intro, list);
    markSaved(v.panel.status());
  }

  document.addEventListener("vorix-status", function (event) {
    markSaved(event.detail);
  });
  document.addEventListener("vorix-stopped", function () {
    markSaved(v.panel.status());
  });

  // ---- reader ----

  async function showDocument(root, route) {
    const path = route.doc;
    const back = el("a", "back", "\u2190 Back to the library");
    back.href = "/";
    if (!path.startsWith("/data/")) {
      root.replaceChildren(back, el("h1", "", "Not a library document"), el("p", "error", "Only documents of the library can be opened here."));
      return;
    }
    const article = el("article", "document");
    const title = el("h1", "", path.split("/").pop());
    const body = el("div", "text");
    body.appendChild(el("p", "muted", "Loading\u2026"));
    article.append(title, body);
    root.replaceChildren(back, article);

    const [cat, got] = await Promise.all([loadCatalogue(), v.fetchSite(encodeURI(path))]);
    if (root.dataset.view !== "reader") return;
    if (cat.catalogue) {
      for (const portal of cat.catalogue.portals) {
        const doc = (portal.documents || []).find((d) => d && d.path === path);
        if (!doc) continue;
        title.textContent = doc.title || title.textContent;
        const crumb = el("p", "crumb", portal.title || portal.id);
        article.insertBefore(crumb, title);
        if (typeof portal.image === "string") article.insertBefore(coverImage(portal), crumb);
        break;
      }
    }
    document.title = title.textContent + " \u2013 Sollaran Vorix";
    if (got.problem) {
      body.replaceChildren(problemBox(got));
      return;
    }
    const text = await got.reply.text();
    body.replaceChildren(document.createTextNode(text));
  }

  // ---- research and development ----

  async function showResearch(root, route) {
    const name = route.name;
    root.replaceChildren(el("p", "muted", "Loading\u2026"));
    const got = await v.fetchSite("/research-development-data/" + (name || "index") + ".json");
    if (root.dataset.view !== "research") return;
    if (got.problem) return problem(root, "Research and development", got);
    let data;
    try {
      data = await got.reply.json();
    } catch (e) {
      return problem(root, "Research and development", { problem: "This section could not be read." });
    }
    const parts = [];
    if (name) {
      const back = el("a", "back", "\u2190 All research notes");
      back.href = "/research-development";
      parts.push(back);
    }
    parts.push(el("h1", "", data.title || name || "Research and development"));
    if (data.summary) parts.push(el("p", "lead", data.summary));
    (Array.isArray(data.paragraphs) ? data.paragraphs : []).forEach((p) => parts.push(el("p", "", String(p))));
    if (Array.isArray(data.sections)) {
      const list = el("ul", "sections");
      data.sections.forEach(function (s) {
        if (!s || !/^[a-z0-9-]+$/.test(s.name || "")) return;
        const li = el("li");
        const a = el("a", "", s.title || s.name);
        a.href = "/research-development/" + s.name;
        li.appendChild(a);
        if (s.summary) li.appendChild(el("p", "muted", s.summary));
        list.appendChild(li);
      });
      parts.push(list);
    }
    if (name === "atlas") {
      const a = el("a", "button-link", "Open the map");
      a.href = "/?view=map";
      const p = el("p");
      p.appendChild(a);
      parts.push(p);
    }
    root.replaceChildren.apply(root, parts);
    document.title = (data.title || "Research and development") + " \u2013 Sollaran Vorix";
  }

  v.views.library = function (root) {
    document.title = "Library \u2013 Sollaran Vorix";
    showLibrary(root);
  };
  v.views.reader = showDocument;
  v.views.research = showResearch;
})();
