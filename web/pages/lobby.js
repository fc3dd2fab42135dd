// The lobby page: login, room list, and the hand-off of a launch record to
// the lobby program by navigating to "json::" + the record.
"use strict";

var parlaSession = null;  // {GID, TOKEN} after login

// Called by the lobby program once the page has loaded: version ";" installer address.
function GetClientVersion() {
  return typeof PARLA_CLIENT_VERSION === "string" ? PARLA_CLIENT_VERSION : "";
}

// Called by the lobby program when its window closes.
function WindowClose() {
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

function parlaEnterRoom(roomId) {
  if (!parlaSession) {
    return;
  }
  parlaPost("/lobby/launch", {GID: parlaSession.GID, TOKEN: parlaSession.TOKEN, ROOMID: roomId})
    .then(function (a) {
      if (a.RES !== 1) {
        parlaStatus(parlaDecode(a.HINT || ""));
        return;
      }
      parlaNavigate("json::" + JSON.stringify(a.LAUNCH));
    })
    .catch(function () { parlaStatus("The service does not answer."); });
}

function parlaShowRooms() {
  fetch("/lobby/rooms").then(function (r) { return r.json(); }).then(function (a) {
    var list = document.getElementById("rooms");
    list.textContent = "";
    (a.ROOMS || []).forEach(function (room) {
      var item = document.createElement("li");
      var link = document.createElement("a");
      link.href = "#";
      link.className = "room";
      link.dataset.roomid = String(room.ROOMID);
      link.textContent = parlaDecode(room.ROOMNAME) + " (" + room.ROOMID + ") \u00b7 " +
        (Number.isInteger(room.MEMBERS) ? room.MEMBERS : 0) + " online";
      link.addEventListener("click", function (ev) {
        ev.preventDefault();
        parlaEnterRoom(room.ROOMID);
      });
      item.appendChild(link);
      list.appendChild(item);
    });
  });
}

function parlaLogin(ev) {
  ev.preventDefault();
  var name = document.getElementById("name").value;
  var password = document.getElementById("password").value;
  parlaPost("/lobby/login", {NAME: name, PASSWORD: password}).then(function (a) {
    document.getElementById("password").value = "";
    if (a.RES !== 1) {
      parlaStatus(parlaDecode(a.HINT || ""));
      return;
    }
    parlaSession = {GID: a.GID, TOKEN: a.TOKEN};
    parlaStatus("");
    document.getElementById("nickname").textContent = parlaDecode(a.NICKNAME);
    document.getElementById("login").hidden = true;
    document.getElementById("lobby").hidden = false;
    parlaShowRooms();
  }).catch(function () { parlaStatus("The service does not answer."); });
}

document.addEventListener("DOMContentLoaded", function () {
  document.getElementById("login").addEventListener("submit", parlaLogin);
});
