// Shared by the chat pages: received HTML fragments pass DOMPurify (purify.js,
// copied from the system's DOMPurify at build time) with an allow-list: font,
// b, i, u, p, br, span, links to "#human::<GID>" and images of the image library;
// "style" keeps only the font and colour properties of PARLA_STYLE_RULES with
// plain values, and "align" stays on paragraphs only.
"use strict";

var PARLA_PURIFY = {
  ALLOWED_TAGS: ["font", "b", "i", "u", "p", "br", "span", "a", "img"],
  ALLOWED_ATTR: ["color", "size", "face", "href", "src", "style", "align"],
  // href and src must be a member link or a library image; the others are plain values
  // (style and align are checked by parlaSanitizeAttribute).
  ALLOWED_URI_REGEXP: /^(?:#human::\d+|res:\/\/glyphpack\.dll\/G\d+\.gif)$/i,
  ADD_URI_SAFE_ATTR: ["color", "size", "face", "style", "align"],
  ALLOW_DATA_ATTR: false,
  RETURN_DOM_FRAGMENT: true
};

// The style properties a chat line may set, each with the values it may take
// (as the browser writes them back). No functions other than rgb(), so no url()
// and no expressions.
var PARLA_STYLE_RULES = {
  "font-size": function (v) {
    var m = /^(\d{1,3}(?:\.\d{1,3})?)(pt|px)$/.exec(v);
    if (m) {
      return parseFloat(m[1]) <= (m[2] === "pt" ? 72 : 96);
    }
    return /^(?:xx-small|x-small|small|medium|large|x-large|xx-large|smaller|larger)$/.test(v);
  },
  "font-family": function (v) {
    return v.length <= 200 && /^[^()\\:;{}<>@&]+$/.test(v);
  },
  "color": function (v) {
    return /^(?:#[0-9a-f]{3,8}|[a-z]{3,20}|rgba?\(\d{1,3}(?:, \d{1,3}){2}(?:, (?:0|1|0?\.\d{1,4}))?\))$/i
      .test(v);
  },
  "font-weight": function (v) {
    return /^(?:normal|bold|bolder|lighter|[1-9]00)$/.test(v);
  },
  "font-style": function (v) {
    return /^(?:normal|italic|oblique)$/.test(v);
  },
  "text-decoration": function (v) {
    return /^(?:none|(?:underline|overline|line-through)(?: (?:underline|overline|line-through)){0,2})$/
      .test(v);
  }
};
var PARLA_ALIGN = /^(?:left|right|center|justify)$/;
var PARLA_STYLED_TAGS = {FONT: 1, SPAN: 1, P: 1, B: 1, I: 1, U: 1};

// An inert document: style texts are parsed there, never in the page.
var parlaProbeDocument = null;

// The allowed part of a style text, as the browser parsed it; "" when nothing is left.
function parlaCleanStyle(text) {
  if (!parlaProbeDocument) {
    parlaProbeDocument = document.implementation.createHTMLDocument("");
  }
  var probe = parlaProbeDocument.createElement("span");
  probe.setAttribute("style", String(text).slice(0, 1000));
  var out = [];
  Object.keys(PARLA_STYLE_RULES).forEach(function (name) {
    var value = probe.style.getPropertyValue(name === "text-decoration" ? "text-decoration-line" : name);
    if (!value && name === "text-decoration") {
      value = probe.style.getPropertyValue(name);
    }
    value = String(value || "").trim();
    if (value && PARLA_STYLE_RULES[name](value)) {
      out.push(name + ": " + value + ";");
    }
  });
  return out.join(" ");
}

function parlaSanitizeAttribute(node, data) {
  if (data.attrName === "style") {
    var clean = PARLA_STYLED_TAGS[node.nodeName] ? parlaCleanStyle(data.attrValue) : "";
    data.attrValue = clean;
    data.keepAttr = clean !== "";
  } else if (data.attrName === "align") {
    var align = String(data.attrValue).trim().toLowerCase();
    data.attrValue = align;
    data.keepAttr = node.nodeName === "P" && PARLA_ALIGN.test(align);
  }
}

if (typeof DOMPurify !== "undefined" && DOMPurify.isSupported) {
  DOMPurify.addHook("uponSanitizeAttribute", parlaSanitizeAttribute);
}

function parlaAddLine(id, line) {
  var box = document.getElementById(id);
  box.appendChild(line);
  while (box.childNodes.length > 500) {
    box.removeChild(box.firstChild);
  }
  document.documentElement.scrollTop = document.documentElement.scrollHeight;
}

// Appends one received fragment as a line of the element with the given id.
function parlaAppend(id, html) {
  var line = document.createElement("div");
  line.className = "line";
  if (typeof DOMPurify !== "undefined" && DOMPurify.isSupported) {
    line.appendChild(DOMPurify.sanitize(String(html), PARLA_PURIFY));
  } else {
    line.textContent = String(html);
  }
  parlaAddLine(id, line);
}

// One member of a flower record as a link that picks the member ("大家": everybody).
function parlaFlowerParty(party) {
  var nickname = String(party.NICKNAME || "");
  var gid = Number.isInteger(party.GID) && party.GID > 0 ? party.GID : 0;
  var shown = Number.isInteger(party.NICEGID) && party.NICEGID > 0 ? party.NICEGID : gid;
  var name = document.createElement(gid ? "a" : "span");
  if (gid) {
    name.href = "#human::" + gid;
  }
  name.className = "who";
  name.textContent = gid ? nickname : (nickname || "everybody");
  var part = document.createDocumentFragment();
  part.appendChild(name);
  if (shown) {
    part.appendChild(document.createTextNode(" (" + shown + ")"));
  }
  return part;
}

// A flower record ({"FROMWHO":{NICKNAME,GID,NICEGID},"SENDWHO":{...}}) as a line
// "✿ Alice (10001) gives a flower to Carol (10003)"; anything else is dropped.
function parlaAppendFlower(id, text) {
  var flower;
  try { flower = JSON.parse(String(text)); } catch (e) { return; }
  if (!flower || typeof flower.FROMWHO !== "object" || !flower.FROMWHO ||
      typeof flower.SENDWHO !== "object" || !flower.SENDWHO) {
    return;
  }
  var line = document.createElement("div");
  line.className = "line flower";
  line.appendChild(document.createTextNode("\u273F "));
  line.appendChild(parlaFlowerParty(flower.FROMWHO));
  line.appendChild(document.createTextNode(" gives a flower to "));
  line.appendChild(parlaFlowerParty(flower.SENDWHO));
  parlaAddLine(id, line);
}
