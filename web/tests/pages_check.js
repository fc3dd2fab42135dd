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
  // Formatting: font and colour properties with plain values, alignment of paragraphs.
  ['<font color="#ff0000" style="font-size: 12pt; font-family:Arial;">big</font>',
   ['style="font-size: 12pt; font-family: Arial;"', 'color="#ff0000"'], []],
  ['<span style="color: red; background-image: url(http://127.0.0.1/x.png); font-size: 10pt">c</span>',
   ["color: red;", "font-size: 10pt;"], ["url", "background"]],
  ['<span style="background:url(http://127.0.0.1/x.png)">u</span>', ["<span>u</span>"], ["style", "url"]],
  ['<font style="font-size: 999px; color: expression(alert(1))">e</font>', ["<font>e</font>"],
   ["style", "expression", "999"]],
  ['<b style="font-weight: bold; font-style: italic; text-decoration: underline; position: fixed">w</b>',
   ["font-weight: bold;", "font-style: italic;", "text-decoration: underline;"], ["position"]],
  ['<span style="font-family: x; behavior: url(x.htc); -moz-binding: url(y)">f</span>', ["font-family: x;"],
   ["behavior", "binding", "url"]],
  ['<p align="center">mid</p><span align="right">s</span><p align="javascript:x">j</p>',
   ['<p align="center">mid</p>', "<span>s</span>", "<p>j</p>"], ['align="right"', "javascript"]],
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
      w.PublicFreeFlower("not json");
      w.someone_in_out_info("not json");
      const text = w.document.getElementById("chat").innerHTML;
      assert.ok(text.includes("&lt;b&gt;x&lt;/b&gt;"), "arrival nickname must be text: " + text);
      const box = w.document.getElementById("chat");
      box.innerHTML = "";
      w.PublicFreeFlower('{"FROMWHO":{"NICKNAME":"<img src=x onerror=window.owned=1>","GID":10001,' +
                         '"NICEGID":8001},"SENDWHO":{"NICKNAME":"Carol","GID":10003,"NICEGID":10003}}');
      w.PublicFreeFlower('{"FROMWHO":{"NICKNAME":"Bob","GID":10002,"NICEGID":10002},' +
                         '"SENDWHO":{"NICKNAME":"","GID":0,"NICEGID":0}}');
      const flowers = box.querySelectorAll(".line.flower");
      assert.strictEqual(flowers.length, 2, box.innerHTML);
      assert.strictEqual(flowers[0].textContent,
                         "\u273F <img src=x onerror=window.owned=1> (8001) gives a flower to Carol (10003)");
      assert.strictEqual(flowers[0].querySelector("a").getAttribute("href"), "#human::10001");
      assert.strictEqual(flowers[0].querySelectorAll("img").length, 0);
      assert.strictEqual(flowers[1].textContent, "\u273F Bob (10002) gives a flower to everybody");
      assert.strictEqual(w.owned, undefined, "a flower ran script");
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
