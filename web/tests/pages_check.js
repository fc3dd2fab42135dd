// Loads the chat pages into jsdom with their scripts and feeds their script
// functions hostile and harmless fragments. Usage: node pages_check.js PAGES_DIR
"use strict";
const assert = require("assert");
const path = require("path");
const {JSDOM} = require("jsdom");

const dir = process.argv[2];

function load(name) {
  return JSDOM.fromFile(path.join(dir, name), {runScripts: "dangerously", resources: "usable"})
    .then((dom) => new Promise((resolve) => dom.window.addEventListener("load", () => resolve(dom))));
}

// [fragment, texts that must stay, texts that must be gone]
const cases = [
  ["<font color=blue><a href='#human::10001'>Alice</a></font> 说 : hi " +
       "<img src=res://glyphpack.dll/G3.gif>",
   ['<font color="blue">', 'href="#human::10001"', 'src="res://glyphpack.dll/G3.gif"', "说 : hi"], []],
  ["<b>bold</b><i>i</i><u>u</u><br><p>p</p><span>s</span>", ["<b>bold</b>", "<br>", "<span>s</span>"], []],
  ["<script>window.owned = 1</script>after", ["after"], ["<script", "owned"]],
  ["<img src=x onerror='window.owned = 1'>", [], ["onerror", 'src="x"']],
  ["<a href='javascript:window.owned=1'>j</a>", ["j</a>"], ["javascript"]],
  ["<a href='http://127.0.0.1/'>h</a>", ["h</a>"], ["http://"]],
  ["<iframe src='http://127.0.0.1/'></iframe><object></object>", [], ["iframe", "object"]],
  ["<b onclick='window.owned=1' style='x'>c</b>", ["<b>c</b>"], ["onclick", "style"]],
  ["<div><table><tr><td>cell</td></tr></table></div>", ["cell"], ["<table", "<td", "<div><div"]],
  ["<svg><script>window.owned=1</script></svg>", [], ["svg", "script"]],
];

async function main() {
  for (const [page, fns] of [["pub.html", ["OutputPublicInfo", "PublicGiftShow"]],
                             ["prv.html", ["OutputPrivateInfo", "PrivateGiftShow"]]]) {
    const dom = await load(page);
    const w = dom.window;
    assert.ok(w.DOMPurify && w.DOMPurify.isSupported, page + ": DOMPurify not loaded");
    for (const fn of fns) {
      for (const [fragment, kept, gone] of cases) {
        const box = w.document.getElementById("chat");
        box.innerHTML = "";
        w[fn](fragment);
        const html = box.innerHTML;
        for (const k of kept) {
          assert.ok(html.includes(k), `${page} ${fn}: "${k}" missing from ${html} (input ${fragment})`);
        }
        for (const g of gone) {
          assert.ok(!html.includes(g), `${page} ${fn}: "${g}" kept in ${html} (input ${fragment})`);
        }
      }
    }
    assert.strictEqual(w.owned, undefined, page + ": a fragment ran script");
    if (page === "pub.html") {
      w.someone_in_out_info('{"TYPE":1,"GID":5,"NICEGID":5,"NICKNAME":"<b>x</b>","VIP":0,"TITLE":0}');
      w.PublicFreeFlower('{"n":1}');
      w.someone_in_out_info("not json");
      const text = w.document.getElementById("chat").innerHTML;
      assert.ok(text.includes("&lt;b&gt;x&lt;/b&gt;"), "arrival nickname must be text: " + text);
    }
    w.close();
  }
  for (const [page, fn] of [["banner.html", "vcGetBannerMsg"], ["smallbanner.html", "vcNotifyUpdate"]]) {
    const dom = await load(page);
    assert.strictEqual(typeof dom.window[fn], "function", page + " " + fn);
    dom.window[fn]();
    dom.window.close();
  }
  console.log("pages ok");
}

main().catch((e) => {
  console.error(e && e.message ? e.message : e);
  process.exit(1);
});
