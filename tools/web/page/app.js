"use strict";
// Stand-in until the page lands: shows the roots as text.
fetch("/api/roots")
  .then((r) => r.json())
  .then((doc) => {
    const main = document.getElementById("app");
    main.textContent = "";
    for (const rec of [...(doc.folders || []), ...(doc.files || [])]) {
      const p = document.createElement("p");
      p.textContent = rec.name || "";
      main.appendChild(p);
    }
  });
