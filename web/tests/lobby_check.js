// Drives the lobby page of a running parla-webd in jsdom: version, login,
// room list and the "json::" hand-off. Usage: node lobby_check.js BASE_URL
"use strict";
const assert = require("assert");
const util = require("util");
const {JSDOM, VirtualConsole} = require("jsdom");

const base = process.argv[2];

function until(what, test, ms = 20000) {
  const deadline = Date.now() + ms;
  return new Promise((resolve, reject) => {
    const poll = () => {
      const value = test();
      if (value) {
        resolve(value);
      } else if (Date.now() > deadline) {
        reject(new Error("timed out waiting for " + what));
      } else {
        setTimeout(poll, 20);
      }
    };
    poll();
  });
}

function decode(b64) {
  return Buffer.from(b64, "base64").toString("utf8");
}

async function main() {
  const errors = [];
  const console_ = new VirtualConsole();
  console_.on("jsdomError", (e) => errors.push(e.message));
  const dom = await JSDOM.fromURL(base + "/pages/lobby.html", {
    runScripts: "dangerously",
    resources: "usable",
    virtualConsole: console_,
    beforeParse(window) {
      window.fetch = (url, options) => fetch(new URL(url, base), options);
      window.TextDecoder = util.TextDecoder;
    },
  });
  const w = dom.window;
  await new Promise((resolve) => w.addEventListener("load", resolve));
  const doc = w.document;
  assert.strictEqual(w.GetClientVersion(), "2.5.0;http://127.0.0.1/setup/parla-setup.bin");

  const login = (name, password) => {
    doc.getElementById("name").value = name;
    doc.getElementById("password").value = password;
    doc.getElementById("login").dispatchEvent(new w.Event("submit", {cancelable: true}));
  };
  login("carol", "wrong");
  await until("refusal text", () => doc.getElementById("status").textContent);
  assert.ok(doc.getElementById("lobby").hidden);

  login("carol", "carol123");
  await until("room list", () => doc.querySelectorAll("a.room").length === 2);
  assert.strictEqual(doc.querySelector('a.room[data-roomid="1001"]').textContent,
                     "Lobby Room (1001) \u00b7 0 online");
  assert.strictEqual(doc.getElementById("nickname").textContent, "Carol");
  assert.strictEqual(doc.getElementById("password").value, "");

  let target = null;
  w.parlaNavigate = (url) => { target = url; };
  doc.querySelector('a.room[data-roomid="1001"]').click();
  await until("hand-off", () => target);
  assert.ok(target.startsWith("json::"), target);
  const record = JSON.parse(target.slice(6));
  assert.strictEqual(record.GID, 10003);
  assert.strictEqual(record.ROOMID, 1001);
  assert.strictEqual(decode(record.ROOMNAME), "Lobby Room");
  assert.match(record.TOKEN, /^[0-9a-f]{64}$/);
  assert.strictEqual(decode(record.CHECK_URL), base + "/service/check");
  assert.strictEqual(decode(record.PUB_URL), base + "/pages/pub.html");

  // The record's token and check address work as the room client uses them.
  const answer = await fetch(decode(record.CHECK_URL), {
    method: "POST",
    body: `p={"GID":${record.GID},"TOKEN":"${record.TOKEN}","ROOMID":${record.ROOMID}}`,
  }).then((r) => r.json());
  assert.strictEqual(answer.RES, 1);
  assert.strictEqual(answer.USERPARA.LEVELINROOM, 100);

  w.WindowClose();
  assert.deepStrictEqual(errors, []);
  w.close();
  console.log("lobby ok");
}

main().catch((e) => {
  console.error(e && e.message ? e.message : e);
  process.exit(1);
});
