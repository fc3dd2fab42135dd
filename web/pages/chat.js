// Shared by the chat pages: received HTML fragments are rebuilt through an
// allow-list (font, b, i, u, p, br, span, a with "#human::" links, img from
// the image library); everything else becomes text.
"use strict";

var PARLA_ALLOWED = {
  FONT: ["color", "size", "face"], B: [], I: [], U: [], P: [], BR: [], SPAN: [],
  A: ["href"], IMG: ["src"]
};

function parlaSafeAttribute(tag, name, value) {
  if (tag === "A" && name === "href") {
    return /^#human::\d+$/.test(value);
  }
  if (tag === "IMG" && name === "src") {
    return /^res:\/\/glyphpack\.dll\/G\d+\.gif$/i.test(value);
  }
  return /^[#\w\s,.-]*$/.test(value);
}

function parlaCopy(node, into) {
  node.childNodes.forEach(function (child) {
    if (child.nodeType === Node.TEXT_NODE) {
      into.appendChild(document.createTextNode(child.nodeValue));
    } else if (child.nodeType === Node.ELEMENT_NODE) {
      var tag = child.tagName;
      var allowed = PARLA_ALLOWED[tag];
      if (!allowed) {
        parlaCopy(child, into);
        return;
      }
      var copy = document.createElement(tag);
      allowed.forEach(function (name) {
        var value = child.getAttribute(name);
        if (value !== null && parlaSafeAttribute(tag, name, value)) {
          copy.setAttribute(name, value);
        }
      });
      parlaCopy(child, copy);
      into.appendChild(copy);
    }
  });
}

// Appends one received fragment as a line of the element with the given id.
function parlaAppend(id, html) {
  var parsed = new DOMParser().parseFromString(String(html), "text/html");
  var line = document.createElement("div");
  line.className = "line";
  parlaCopy(parsed.body, line);
  var box = document.getElementById(id);
  box.appendChild(line);
  while (box.childNodes.length > 500) {
    box.removeChild(box.firstChild);
  }
  window.scrollTo(0, document.body.scrollHeight);
}
