// The About page ("/?view=about"): the program's version and the notices of the libraries it
// carries, both from the files the build put under /about/ in the web application.
"use strict";

(function () {
  const v = window.vorix;
  const el = v.element;

  async function aboutFile(name) {
    const got = await v.fetchSite("/about/" + name, { cache: "no-store" });
    if (got.problem) return got;
    return { text: await got.reply.text() };
  }

  async function showAbout(root) {
    const heading = el("h1", "", "About Sollaran Vorix");
    const version = el("p", "about-version", "Version: reading\u2026");
    const intro = el("p", "",
      "This program keeps the Sollaran Vorix library on this computer and serves it to your browser. " +
      "It is built with the free software libraries below; their licences ask that these notices travel with every copy.");
    const notices = el("pre", "about-notices", "Loading the notices\u2026");
    notices.id = "about-notices";
    notices.tabIndex = 0;
    // Licence texts have long lines; they wrap rather than widen the page.
    notices.style.whiteSpace = "pre-wrap";
    notices.style.overflowWrap = "anywhere";
    root.replaceChildren(heading, version, intro, el("h2", "", "Third-party notices"), notices);

    const [ver, text] = await Promise.all([aboutFile("version.txt"), aboutFile("THIRD-PARTY-NOTICES.txt")]);
    version.textContent = ver.text ? "Version " + ver.text.trim() : "The version is not recorded in this copy of the program.";
    if (text.text) {
      notices.textContent = text.text;
    } else {
      notices.replaceWith(el("p", "error", "The notices are not part of this copy of the program. " + text.problem));
    }
  }

  v.views.about = showAbout;
})();
