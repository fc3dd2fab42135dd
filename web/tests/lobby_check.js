// Drives the lobby page of a running parla-webd in jsdom: version, login,
// room cards with live counts, search, log-out and the "json::" hand-off.
// Usage: node lobby_check.js BASE_URL VERIFY_SECRET
"use strict";
const assert = require("assert");
const util = require("util");
const {JSDOM, VirtualConsole} = require("jsdom");

const base = process.argv[2];
const secret = process.argv[3];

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
  assert.strictEqual(doc.getElementById("status").textContent, "Wrong account name or password.");
  assert.ok(doc.getElementById("lobby").hidden);
  assert.ok(doc.getElementById("user").hidden);

  // The room server reports who is in the rooms; the open lobby picks it up.
  const report = (rooms) => fetch(base + "/internal/rooms", {
    method: "POST",
    headers: {"Content-Type": "application/json", "X-Parla-Secret": secret},
    body: JSON.stringify({ROOMS: rooms}),
  }).then((r) => assert.strictEqual(r.status, 200));
  await report([]);
  w.PARLA_REFRESH_MS = 100;
  login("carol", "carol123");
  await until("room cards", () => doc.querySelectorAll("a.room").length === 2);
  const card = (id) => doc.querySelector(`a.room[data-roomid="${id}"]`);
  const text = (id, part) => card(id).querySelector(part).textContent;
  assert.strictEqual(text(1001, ".room-name"), "Lobby Room");
  assert.strictEqual(text(1001, ".room-id"), "Room 1001");
  assert.strictEqual(text(1001, ".members"), "0 online");
  assert.strictEqual(text(1001, ".mic-holder"), "free");
  assert.strictEqual(card(1001).querySelector(".live"), null);
  assert.strictEqual(text(1002, ".room-name"), "Live Room");
  assert.strictEqual(text(1002, ".live"), "LIVE");
  assert.strictEqual(doc.getElementById("nickname").textContent, "Carol");
  assert.match(doc.getElementById("balance").textContent, /^[0-9,]+$/);
  assert.ok(!doc.getElementById("user").hidden);
  assert.strictEqual(doc.getElementById("password").value, "");

  await report([{ROOMID: 1001, MEMBERS: 3, MIC1: 10001}, {ROOMID: 1002, MEMBERS: 1}]);
  await until("live counts", () => card(1001) && text(1001, ".members") === "3 online");
  assert.strictEqual(text(1001, ".mic-holder"), "Alice");
  assert.ok(card(1001).querySelector(".mic.taken"));
  assert.strictEqual(text(1002, ".members"), "1 online");
  assert.strictEqual(doc.getElementById("summary").textContent, "2 rooms, 4 online");

  // Search by name (any case) or number; nothing found says so.
  const search = (q) => {
    const box = doc.getElementById("search");
    box.value = q;
    box.dispatchEvent(new w.Event("input"));
    return Array.from(doc.querySelectorAll("a.room")).filter((a) => !a.hidden)
      .map((a) => a.dataset.roomid).join(",");
  };
  for (const [q, shown] of [["live", "1002"], ["LOBBY", "1001"], ["100", "1001,1002"],
                            ["1001", "1001"], ["", "1001,1002"]]) {
    assert.strictEqual(search(q), shown, "search " + q);
    assert.ok(doc.getElementById("no-match").hidden, "search " + q);
  }
  assert.strictEqual(search("nothing like it"), "");
  assert.ok(!doc.getElementById("no-match").hidden);
  // A refresh keeps the search.
  await report([{ROOMID: 1001, MEMBERS: 2, MIC1: 0}]);
  await until("refresh under a search", () => text(1001, ".members") === "2 online");
  assert.strictEqual(text(1001, ".mic-holder"), "free");
  assert.ok(card(1001).hidden && card(1002).hidden);
  search("");

  // Log out: back to the form, nothing of the session left, no more refreshes.
  doc.getElementById("logout").click();
  assert.ok(!doc.getElementById("login").hidden);
  assert.ok(doc.getElementById("lobby").hidden && doc.getElementById("user").hidden);
  assert.strictEqual(doc.querySelectorAll("a.room").length, 0);
  assert.strictEqual(w.parlaSession, null);
  await new Promise((resolve) => setTimeout(resolve, 300));
  assert.strictEqual(doc.querySelectorAll("a.room").length, 0);

  login("carol", "carol123");
  await until("room cards again", () => doc.querySelectorAll("a.room").length === 2);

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
