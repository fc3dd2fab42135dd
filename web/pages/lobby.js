// The lobby page: login, the room cards (refreshed while the lobby is open),
// search, log-out, and the hand-off of a launch record to the lobby program by
// navigating to "json::" + the record.
"use strict";

var parlaSession = null;   // {GID, TOKEN} after login
var parlaRooms = [];       // the latest room list
var parlaRefresh = null;   // timer of the room list while logged in
var PARLA_REFRESH_MS = 5000;

var PARLA_LOGIN_ENDED = "登录已失效，请重新登录";

// The service's refusals in the page's language; other texts are shown as they come.
var PARLA_HINTS = {
  "用户名或密码错误": "Wrong account name or password.",
  "登录已失效，请重新登录": "Your login has ended. Please log in again.",
  "房间不存在": "This room does not exist any more."
};

// Called by the lobby program once the page has loaded: version ";" installer address.
function GetClientVersion() {
  return typeof PARLA_CLIENT_VERSION === "string" ? PARLA_CLIENT_VERSION : "";
}

// Called by the lobby program when its window closes.
function WindowClose() {
  parlaStopRefresh();
  parlaSession = null;
}

function parlaDecode(b64) {
  try {
    var bytes = Uint8Array.from(atob(b64), function (c) { return c.charCodeAt(0); });
    return new TextDecoder("utf-8").decode(bytes);
  } catch (e) {
    return "";
  }
}

function parlaHint(b64) {
  var text = parlaDecode(b64 || "");
  return Object.prototype.hasOwnProperty.call(PARLA_HINTS, text) ? PARLA_HINTS[text] : text;
}

function parlaPost(path, object) {
  return fetch(path, {
    method: "POST",
    headers: {"Content-Type": "application/x-www-form-urlencoded"},
    body: "p=" + encodeURIComponent(JSON.stringify(object))
  }).then(function (r) { return r.json(); });
}

// Hands an address to the lobby program ("json::" requests) or the browser.
function parlaNavigate(url) {
  window.location.href = url;
}

function parlaStatus(text) {
  document.getElementById("status").textContent = text;
}

function parlaRoomsStatus(text) {
  document.getElementById("rooms-status").textContent = text;
}

function parlaEnterRoom(roomId) {
  if (!parlaSession) {
    return;
  }
  parlaRoomsStatus("");
  parlaPost("/lobby/launch", {GID: parlaSession.GID, TOKEN: parlaSession.TOKEN, ROOMID: roomId})
    .then(function (a) {
      if (a.RES !== 1) {
        if (parlaDecode(a.HINT || "") === PARLA_LOGIN_ENDED) {
          parlaLogout();
          parlaStatus(parlaHint(a.HINT));
        } else {
          parlaRoomsStatus(parlaHint(a.HINT));
        }
        return;
      }
      parlaNavigate("json::" + JSON.stringify(a.LAUNCH));
    })
    .catch(function () { parlaRoomsStatus("The service does not answer."); });
}

function parlaElement(tag, className, text) {
  var e = document.createElement(tag);
  if (className) {
    e.className = className;
  }
  if (text !== undefined) {
    e.textContent = text;
  }
  return e;
}

// A room whose second and third mic are off is a live room: one host on the mic.
function parlaIsLive(room) {
  return room.V2 < 0 || room.V3 < 0;
}

function parlaCount(room) {
  return Number.isInteger(room.MEMBERS) && room.MEMBERS > 0 ? room.MEMBERS : 0;
}

function parlaCard(room) {
  var name = parlaDecode(room.ROOMNAME);
  var members = parlaCount(room);
  var holder = parlaDecode(room.MIC1 || "");
  var card = parlaElement("a", "room");
  card.href = "#";
  card.dataset.roomid = String(room.ROOMID);
  card.dataset.name = name;
  card.title = "Enter " + name;

  var head = parlaElement("div", "room-head");
  head.appendChild(parlaElement("span", "room-name", name));
  if (parlaIsLive(room)) {
    head.appendChild(parlaElement("span", "live", "LIVE"));
  }
  card.appendChild(head);
  card.appendChild(parlaElement("div", "room-id", "Room " + room.ROOMID));

  var count = parlaElement("div", "members" + (members > 0 ? " busy" : ""));
  count.appendChild(parlaElement("span", "dot"));
  count.appendChild(document.createTextNode(members + " online"));
  card.appendChild(count);

  var mic = parlaElement("div", "mic" + (holder ? " taken" : ""));
  mic.appendChild(parlaElement("span", "mic-label", "Mic 1"));
  mic.appendChild(parlaElement("span", "mic-holder", holder || "free"));
  card.appendChild(mic);

  card.appendChild(parlaElement("div", "enter", "Enter room \u203a"));
  card.addEventListener("click", function (ev) {
    ev.preventDefault();
    parlaEnterRoom(room.ROOMID);
  });
  return card;
}

// Shows the cards that match the search box.
function parlaFilter() {
  var query = document.getElementById("search").value.trim().toLowerCase();
  var shown = 0;
  var cards = document.querySelectorAll("#rooms a.room");
  Array.prototype.forEach.call(cards, function (card) {
    var match = query === "" || card.dataset.name.toLowerCase().indexOf(query) >= 0 ||
        card.dataset.roomid.indexOf(query) >= 0;
    card.hidden = !match;
    shown += match ? 1 : 0;
  });
  document.getElementById("no-match").hidden = shown > 0 || cards.length === 0;
}

function parlaRenderRooms() {
  var list = document.getElementById("rooms");
  list.textContent = "";
  var online = 0;
  parlaRooms.forEach(function (room) {
    online += parlaCount(room);
    list.appendChild(parlaCard(room));
  });
  document.getElementById("summary").textContent =
    parlaRooms.length + (parlaRooms.length === 1 ? " room, " : " rooms, ") + online + " online";
  parlaFilter();
}

function parlaShowRooms() {
  return fetch("/lobby/rooms", {cache: "no-store"})
    .then(function (r) { return r.json(); })
    .then(function (a) {
      if (!parlaSession) {
        return;
      }
      parlaRooms = Array.isArray(a.ROOMS) ? a.ROOMS : [];
      parlaRoomsStatus("");
      parlaRenderRooms();
    })
    .catch(function () { parlaRoomsStatus("The service does not answer; the list may be old."); });
}

function parlaStopRefresh() {
  if (parlaRefresh !== null) {
    clearInterval(parlaRefresh);
    parlaRefresh = null;
  }
}

function parlaLogin(ev) {
  ev.preventDefault();
  var name = document.getElementById("name").value;
  var password = document.getElementById("password").value;
  parlaPost("/lobby/login", {NAME: name, PASSWORD: password}).then(function (a) {
    document.getElementById("password").value = "";
    if (a.RES !== 1) {
      parlaStatus(parlaHint(a.HINT));
      return;
    }
    parlaSession = {GID: a.GID, TOKEN: a.TOKEN};
    parlaStatus("");
    document.getElementById("nickname").textContent = parlaDecode(a.NICKNAME);
    document.getElementById("balance").textContent =
      Number.isInteger(a.BALANCE) ? a.BALANCE.toLocaleString("en") : "0";
    document.getElementById("login").hidden = true;
    document.getElementById("user").hidden = false;
    document.getElementById("lobby").hidden = false;
    parlaShowRooms();
    parlaStopRefresh();
    parlaRefresh = setInterval(parlaShowRooms, PARLA_REFRESH_MS);
  }).catch(function () { parlaStatus("The service does not answer."); });
}

function parlaLogout(ev) {
  if (ev) {
    ev.preventDefault();
  }
  parlaStopRefresh();
  parlaSession = null;
  parlaRooms = [];
  document.getElementById("rooms").textContent = "";
  document.getElementById("search").value = "";
  document.getElementById("nickname").textContent = "";
  document.getElementById("balance").textContent = "";
  document.getElementById("user").hidden = true;
  document.getElementById("lobby").hidden = true;
  document.getElementById("login").hidden = false;
  parlaStatus("");
  document.getElementById("name").focus();
}

document.addEventListener("DOMContentLoaded", function () {
  document.getElementById("login").addEventListener("submit", parlaLogin);
  document.getElementById("logout").addEventListener("click", parlaLogout);
  document.getElementById("search").addEventListener("input", parlaFilter);
  // Back in view: at once, not only on the next tick.
  document.addEventListener("visibilitychange", function () {
    if (!document.hidden && parlaSession) {
      parlaShowRooms();
    }
  });
});
