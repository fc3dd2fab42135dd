// Shared by the chat pages: received HTML fragments pass DOMPurify (purify.js,
// copied from the system's DOMPurify at build time) with an allow-list: font,
// b, i, u, p, br, span, links to "#human::<GID>" and images of the image library.
"use strict";

var PARLA_PURIFY = {
  ALLOWED_TAGS: ["font", "b", "i", "u", "p", "br", "span", "a", "img"],
  ALLOWED_ATTR: ["color", "size", "face", "href", "src"],
  // href and src must be a member link or a library image; the others are plain values.
  ALLOWED_URI_REGEXP: /^(?:#human::\d+|res:\/\/glyphpack\.dll\/G\d+\.gif)$/i,
  ADD_URI_SAFE_ATTR: ["color", "size", "face"],
  ALLOW_DATA_ATTR: false,
  RETURN_DOM_FRAGMENT: true
};

// Appends one received fragment as a line of the element with the given id.
function parlaAppend(id, html) {
  var line = document.createElement("div");
  line.className = "line";
  if (typeof DOMPurify !== "undefined" && DOMPurify.isSupported) {
    line.appendChild(DOMPurify.sanitize(String(html), PARLA_PURIFY));
  } else {
    line.textContent = String(html);
  }
  var box = document.getElementById(id);
  box.appendChild(line);
  while (box.childNodes.length > 500) {
    box.removeChild(box.firstChild);
  }
  document.documentElement.scrollTop = document.documentElement.scrollHeight;
}
