// Page behaviour on top of htmx: focus follows each swap, a login link (#login=<code>)
// fills the sign-in field, each added participant gets a QR code, the table's count
// follows the search, and failed requests say so. On the briefing form: what is typed is
// kept on the server as it changes, the roster follows the phones every second, names
// typed on a phone fill the empty fields, Enter moves on instead of saving, and saving
// names what is missing and asks before storing anyone who has not passed. Every form
// also works without it.
(function () {
  "use strict";

  var loopback = /^(localhost|.*\.localhost|127(\.\d{1,3}){3}|\[::1\]|::1)$/i;

  function main() {
    return document.getElementById("main");
  }

  function visible(el) {
    return !!(el && el.getClientRects().length);
  }

  function focusOn(el) {
    if (!el) return;
    if (!el.matches("a[href], button, input, select, textarea, [tabindex]")) {
      el.setAttribute("tabindex", "-1");
    }
    el.focus({ preventScroll: true });
    // The notice after a wrong round stands above the question it precedes on screen:
    // the page goes back to its top, so the notice is read from its headline.
    if (el.classList.contains("result-retry")) window.scrollTo(0, 0);
    else el.scrollIntoView({ block: "nearest" });
  }

  // The first visible heading of the new content, else its first element. After a wrong
  // round that is the notice, shown first though it follows the question.
  function headingIn(root) {
    var retry = root.querySelector(".result-retry");
    if (visible(retry)) {
      // Read and tabbed in the order it is shown: the notice before the question.
      var results = retry.closest(".view-results");
      var question = root.querySelector(".view-question");
      if (results && question && results.parentNode === question.parentNode) {
        question.parentNode.insertBefore(results, question);
      }
      return retry;
    }
    var heads = root.querySelectorAll("h1, h2, h3, [role=alert]");
    for (var i = 0; i < heads.length; i++) {
      if (visible(heads[i])) return heads[i];
    }
    return root.firstElementChild || root;
  }

  function say(text) {
    var status = document.getElementById("status");
    if (status) status.textContent = text;
  }

  // ---------- login link ----------

  function fillLoginFromFragment() {
    var m = /^#login=(.*)$/.exec(location.hash);
    if (!m) return;
    var code = "";
    try {
      code = decodeURIComponent(m[1]);
    } catch (e) {
      code = m[1];
    }
    // The code is used once; keep it out of the address bar and the history.
    history.replaceState(null, "", location.pathname + location.search);
    var fill = function () {
      var field = document.querySelector("#sign-in input[name=login]");
      if (!field) return;
      field.value = code.trim();
      focusOn(document.querySelector("#sign-in button[type=submit]"));
    };
    // A phone that already holds a participant opens at that quiz; a scanned code means
    // someone wants to sign in, so bring the sign-in area first.
    if (!document.querySelector("#sign-in") && window.htmx && main()) {
      htmx.ajax("GET", "/external-login/", { target: "#main", swap: "innerHTML" }).then(fill);
      return;
    }
    fill();
  }

  // Phone keyboards put a space after a word; the code is compared exactly.
  document.addEventListener(
    "submit",
    function (evt) {
      var field = evt.target && evt.target.querySelector && evt.target.querySelector("input[name=login]");
      if (field) field.value = field.value.trim();
    },
    true,
  );

  // ---------- drafts ----------

  // What was typed or chosen on a participant's form and not sent yet, kept for this tab
  // so that a reload shows it again. Sending the form drops it.
  var draftKey = "quendral-draft";

  function draftFormOf(el) {
    return el && el.closest && el.closest("#participant-form, #question");
  }

  function draftId(form) {
    return form.id + ":" + form.getAttribute("data-participant") + ":" + (form.getAttribute("data-index") || "");
  }

  function saveDraft(evt) {
    var form = draftFormOf(evt.target);
    if (!form) return;
    var fields = {};
    var inputs = form.querySelectorAll("input[name]");
    for (var i = 0; i < inputs.length; i++) {
      var input = inputs[i];
      if (input.type === "radio") {
        if (input.checked) fields[input.name] = input.value;
      } else {
        fields[input.name] = input.value;
      }
    }
    try {
      sessionStorage.setItem(draftKey, JSON.stringify({ id: draftId(form), fields: fields }));
    } catch (e) {
      /* no storage: nothing to restore after a reload */
    }
  }

  function dropDraft() {
    try {
      sessionStorage.removeItem(draftKey);
    } catch (e) {
      /* nothing was kept */
    }
  }

  function restoreDraft(root) {
    var form = root.querySelector("#participant-form, #question");
    if (!form) return;
    var draft = null;
    try {
      draft = JSON.parse(sessionStorage.getItem(draftKey) || "null");
    } catch (e) {
      return;
    }
    if (!draft || draft.id !== draftId(form) || !draft.fields) return;
    var inputs = form.querySelectorAll("input[name]");
    for (var i = 0; i < inputs.length; i++) {
      var input = inputs[i];
      if (!Object.prototype.hasOwnProperty.call(draft.fields, input.name)) continue;
      if (input.type === "radio") input.checked = input.value === draft.fields[input.name];
      else if (!input.value) input.value = draft.fields[input.name];
    }
  }

  document.addEventListener("input", saveDraft);
  document.addEventListener("change", saveDraft);
  document.addEventListener(
    "submit",
    function (evt) {
      if (draftFormOf(evt.target)) dropDraft();
    },
    true,
  );

  // ---------- QR codes ----------

  function qrSvg(text) {
    /* global qrcode */
    var qr = qrcode(0, "M");
    qr.addData(text);
    qr.make();
    var n = qr.getModuleCount();
    var quiet = 4;
    var size = n + 2 * quiet;
    var d = "";
    for (var r = 0; r < n; r++) {
      for (var c = 0; c < n; c++) {
        if (qr.isDark(r, c)) d += "M" + (c + quiet) + " " + (r + quiet) + "h1v1h-1z";
      }
    }
    var ns = "http://www.w3.org/2000/svg";
    var svg = document.createElementNS(ns, "svg");
    svg.setAttribute("viewBox", "0 0 " + size + " " + size);
    svg.setAttribute("shape-rendering", "crispEdges");
    svg.setAttribute("aria-hidden", "true");
    svg.setAttribute("focusable", "false");
    var path = document.createElementNS(ns, "path");
    path.setAttribute("d", d);
    path.setAttribute("fill", "#000");
    svg.appendChild(path);
    return svg;
  }

  // The QR library is loaded by the first page that draws a code (the instructor's):
  // phones never need it.
  var qrLoading = false;

  function loadQr() {
    if (qrLoading) return;
    qrLoading = true;
    var script = document.createElement("script");
    script.src = "/static/vendor/qrcode.js";
    script.onload = function () {
      drawCodes(document);
    };
    document.head.appendChild(script);
  }

  function drawCodes(root) {
    var boxes = root.querySelectorAll(".qr[data-qr], .qr[data-qr-path]");
    if (!boxes.length) return;
    if (typeof qrcode !== "function") {
      loadQr();
      return;
    }
    for (var i = 0; i < boxes.length; i++) {
      var box = boxes[i];
      if (box.firstChild) continue;
      // A code's box signs in with the code; the room's opens its link.
      var path = box.getAttribute("data-qr-path");
      var url = path
        ? location.origin + path
        : location.origin + "/#login=" + encodeURIComponent(box.getAttribute("data-qr"));
      box.setAttribute("data-url", url);
      box.appendChild(qrSvg(url));
    }
  }

  // The room link is shown whole, as a phone types it.
  function showRoomLinks(root) {
    root.querySelectorAll("[data-path]").forEach(function (el) {
      var whole = location.origin + el.getAttribute("data-path");
      if (el.textContent !== whole) el.textContent = whole;
    });
  }

  function noteLoopback(root) {
    var note = root.querySelector("#loopback-note");
    if (!note || !loopback.test(location.hostname)) return;
    var host = note.querySelector(".loopback-host");
    if (host) host.textContent = location.host;
    note.hidden = false;
  }

  // ---------- table ----------

  function grouped(n) {
    return String(n).replace(/\B(?=(\d{3})+(?!\d))/g, ".");
  }

  // The count under the search: all rows when they are all shown; once older rows wait to
  // be loaded, how many of how many ("500 von 123.456 Einträgen", or from an older page
  // opened without the script, "Einträge 501 bis 1.000 von 123.456").
  function countRows() {
    var rows = document.getElementById("rows");
    var out = document.getElementById("row-count");
    if (!rows || !out) return;
    if (rows.querySelector("tr.read-failed")) {
      out.textContent = "Die Liste konnte nicht gelesen werden.";
      return;
    }
    var n = rows.querySelectorAll("tr[data-id]").length;
    var more = rows.querySelector("tr.more[data-total]");
    var first = parseInt(out.getAttribute("data-first") || "1", 10) || 1;
    if (!more && first === 1) {
      out.textContent = n === 1 ? "1 Eintrag" : grouped(n) + " Einträge";
      return;
    }
    var total = Math.max(parseInt(more ? more.getAttribute("data-total") : "0", 10) || 0, first + n - 1);
    out.textContent =
      first === 1
        ? grouped(n) + " von " + grouped(total) + " Einträgen"
        : "Einträge " + grouped(first) + " bis " + grouped(first + n - 1) + " von " + grouped(total);
  }

  // The export link takes what is searched, so it exports the rows shown.
  function followSearch(field) {
    var link = document.getElementById("export");
    if (!link || !field) return;
    var v = field.value;
    link.setAttribute("href", "/export/" + (v ? "?search=" + encodeURIComponent(v) : ""));
  }

  document.addEventListener("input", function (evt) {
    if (evt.target && evt.target.id === "search") followSearch(evt.target);
  });

  // ---------- refusals ----------

  // What was typed into a sign-in form, to put back when it is refused.
  var typed = { login: "", username: "" };
  // Whether the last request was sent from one of the instructor's views.
  var askedFromInstructor = false;

  // A refused sign-in answers with the sign-in area again; say why it is back.
  // Returns the field to continue in.
  function markRefusal(root, path, verb) {
    if (!root.querySelector("#sign-in")) return null;
    // A phone whose sign-in was lost with a restart is told so; nothing was refused.
    if (root.querySelector("[data-lost]")) return root.querySelector("#login");
    var who = null;
    // The server says why whenever it knows (an ended session, another site); the path
    // guesses only for an answer that says nothing.
    var said = root.querySelector("[data-refused]:not([hidden])");
    if (said) who = said.getAttribute("data-refused");
    // Fetched to sign in with another code, the area is no refusal.
    else if (path.indexOf("/external-login/") === 0) who = verb === "get" ? null : "participant";
    else if (path.indexOf("/internal-login/") === 0) who = "instructor";
    else if (path !== "/" && path.indexOf("/logout/") !== 0) who = "session";
    // Asked from an instructor's page, "not signed in" means the session has ended since
    // (signed out in another tab clears the cookie, so the server cannot tell).
    if (who === "session" && askedFromInstructor) {
      if (said) said.hidden = true;
      who = "ended";
    }
    if (!who) return null;
    // Throttled or held tries were not checked and a sign-in that took too long kept its code:
    // the area says so itself, no refusal is added.
    var note = root.querySelector("[data-throttled], [data-busy], [data-held]")
      ? null
      : root.querySelector('[data-refused="' + who + '"]');
    if (note) note.hidden = false;
    if (who === "participant") {
      var field = root.querySelector("#login");
      if (field) {
        field.value = typed.login;
        field.select();
      }
      return field;
    }
    var area = root.querySelector("#instructor-area");
    if (area) area.open = true;
    var user = root.querySelector("#username");
    if (who === "instructor" && user && typed.username) {
      user.value = typed.username;
      return root.querySelector("#password");
    }
    return user;
  }

  // A new briefing is usually recorded on the day it is held: offer now, editable.
  function suggestNow(root) {
    var form = root.querySelector("#briefing");
    if (!form || form.hasAttribute("data-suggested")) return;
    form.setAttribute("data-suggested", "");
    var now = new Date();
    var two = function (n) {
      return (n < 10 ? "0" : "") + n;
    };
    var date = form.querySelector("input[name=date]");
    var time = form.querySelector("input[name=time]");
    if (date && !date.value) {
      date.value = now.getFullYear() + "-" + two(now.getMonth() + 1) + "-" + two(now.getDate());
      keep(date);
    }
    if (time && !time.value) {
      time.value = two(now.getHours()) + ":" + two(now.getMinutes());
      keep(time);
    }
  }

  // ---------- the open briefing ----------

  function briefingForm() {
    return document.getElementById("briefing");
  }

  // The room link's places are no field of the briefing: not kept, not asked for.
  function isBriefingField(el) {
    return !!(
      el &&
      el.matches &&
      el.matches("#briefing input[name]") &&
      el.name !== "participant" &&
      !el.closest("#room")
    );
  }

  // Fields typed since they were last sent to the server, by name, and the briefing they
  // belong to.
  var unsent = {};
  var unsentBriefing = "";
  var keepTimer = null;
  // Fields whose kept value is on its way, by name, and when each last arrived: a roster
  // read before that shows the value from before it and must not put that back.
  var inFlight = {};
  var keptAt = {};

  function briefingId() {
    var form = briefingForm();
    return (form && form.getAttribute("data-briefing")) || "";
  }

  // Where the tab keeps what it sent by beacon: the page loaded next (a reload) may be read
  // before the beacon arrives.
  var leftKey = "quendral-left-fields";

  // The numbers of the participants the form holds, "1,2": a briefing's mark.
  function formNumbers() {
    var numbers = [];
    document.querySelectorAll("#participants .participant[data-number]").forEach(function (block) {
      numbers.push(block.getAttribute("data-number"));
    });
    return numbers.join(",");
  }

  function sendKept(beacon) {
    clearTimeout(keepTimer);
    keepTimer = null;
    var body = new URLSearchParams();
    var any = false;
    if (unsentBriefing) body.append("briefing", unsentBriefing);
    for (var name in unsent) {
      body.append(name, unsent[name]);
      any = true;
    }
    var sent = unsent;
    unsent = {};
    if (!any) return;
    var names = Object.keys(sent);
    names.forEach(function (n) {
      inFlight[n] = (inFlight[n] || 0) + 1;
    });
    var arrived = function () {
      var now = Date.now();
      names.forEach(function (n) {
        inFlight[n] -= 1;
        if (inFlight[n] <= 0) delete inFlight[n];
        keptAt[n] = now;
      });
    };
    if (beacon && navigator.sendBeacon) {
      try {
        sessionStorage.setItem(leftKey, JSON.stringify({ briefing: unsentBriefing, numbers: formNumbers(), fields: sent }));
      } catch (e) {}
      navigator.sendBeacon("/keep-fields/", body);
      arrived();
      return;
    }
    fetch("/keep-fields/", { method: "POST", body: body, credentials: "same-origin" }).then(arrived, arrived);
  }

  // The page loaded after leaving one: what the beacon carried is put back into the same
  // briefing's fields, and sent again, in case the page was read before it arrived.
  function restoreLeft() {
    var saved = null;
    try {
      saved = JSON.parse(sessionStorage.getItem(leftKey) || "null");
      sessionStorage.removeItem(leftKey);
    } catch (e) {
      return;
    }
    var form = briefingForm();
    if (!saved || !saved.fields || !form || saved.numbers !== formNumbers() || (saved.briefing || "") !== briefingId()) return;
    form.querySelectorAll("input[name]").forEach(function (input) {
      if (!isBriefingField(input) || !Object.prototype.hasOwnProperty.call(saved.fields, input.name)) return;
      var value = saved.fields[input.name];
      if (input.value === value) return;
      input.value = value;
      input.setAttribute("data-typed", "");
      keep(input);
    });
    // The topic chosen before the first code, likewise.
    var choice = document.getElementById("catalogue");
    var chosen = saved.fields.catalogue;
    if (!choice || choice.disabled || typeof chosen !== "string" || choice.value === chosen) return;
    for (var i = 0; i < choice.options.length; i++) {
      if (choice.options[i].value !== chosen) continue;
      choice.selectedIndex = i;
      showTopicLanguages();
      keep(choice);
    }
  }

  function keep(input) {
    var id = briefingId();
    // Typed into another briefing's page than the fields waiting: those go first.
    if (unsentBriefing !== id && Object.keys(unsent).length) sendKept(false);
    unsentBriefing = id;
    unsent[input.name] = input.value;
    clearTimeout(keepTimer);
    keepTimer = setTimeout(sendKept, 250);
  }

  document.addEventListener("input", function (evt) {
    var input = evt.target;
    if (!isBriefingField(input)) return;
    // Typed here: a phone's name no longer fills it.
    input.setAttribute("data-typed", "");
    if (input.getAttribute("data-from") === "phone") {
      input.removeAttribute("data-from");
      input.removeAttribute("aria-describedby");
    }
    keep(input);
  });

  window.addEventListener("pagehide", function () {
    sendKept(true);
  });

  // Enter in a field moves on to the next one; only the button saves.
  document.addEventListener("keydown", function (evt) {
    if (evt.key === "Enter" && evt.target && evt.target.id === "room-limit") {
      // Enter in the places opens the room link, as its button does.
      evt.preventDefault();
      var opener = document.getElementById("room-open");
      if (opener) opener.click();
      return;
    }
    if (evt.key !== "Enter" || evt.isComposing || !isBriefingField(evt.target)) return;
    evt.preventDefault();
    var form = briefingForm();
    var fields = Array.prototype.filter.call(
      form.querySelectorAll("input[name]:not([name=participant]):not([disabled])"),
      isBriefingField,
    ).filter(visible);
    var at = fields.indexOf(evt.target);
    focusOn(fields[at + 1] || document.getElementById("save"));
  });

  function stageOf(block) {
    return block.getAttribute("data-stage") || "";
  }

  function setStage(block, stage, text) {
    if (stageOf(block) !== stage) {
      // Signed in: the code has done its work and folds away, still there to open.
      var code = block.querySelector("details.code-box");
      if (code && stageOf(block) === "issued") code.open = false;
      block.classList.remove("stage-" + stageOf(block));
      block.classList.add("stage-" + stage);
      block.setAttribute("data-stage", stage);
    }
    var p = block.querySelector(".stage");
    if (p && p.textContent !== text) p.textContent = text;
  }

  // A removed participant's fields are no longer sent, nor asked for.
  function closeBlock(block) {
    var box = block.querySelector(".code-box");
    if (box) box.remove();
    block.querySelectorAll("input, button").forEach(function (el) {
      el.disabled = true;
    });
  }

  var parts = ["first", "last", "company"];

  // What another page of this briefing typed, put into this page's field unless it is
  // being typed into here or its own value has not reached the server by the time the
  // roster was read (asked).
  function follow(input, text, asked) {
    if (input.value === text || (input === document.activeElement && document.hasFocus())) return;
    if (Object.prototype.hasOwnProperty.call(unsent, input.name) || inFlight[input.name]) return;
    if ((keptAt[input.name] || 0) >= asked) return;
    input.value = text;
    input.setAttribute("data-typed", "");
    if (input.getAttribute("data-from") === "phone") {
      input.removeAttribute("data-from");
      input.removeAttribute("aria-describedby");
    }
  }

  function applyEntry(block, entry, asked) {
    var n = entry.getAttribute("data-number");
    var stage = entry.getAttribute("data-stage");
    setStage(block, stage, entry.textContent);
    // The fresh code of "Neues Gerät" was used: it has done its work and folds away.
    if (block.hasAttribute("data-moving") && !entry.getAttribute("data-moving")) {
      block.removeAttribute("data-moving");
      var box = block.querySelector("details.code-box");
      if (box) box.open = false;
    }
    if (stage === "removed") {
      closeBlock(block);
      return;
    }
    var phone = block.querySelector(".phone-name");
    if (phone && entry.getAttribute("data-named")) {
      var shown = phone.querySelector(".phone-text");
      if (shown && shown.textContent !== entry.getAttribute("data-phone")) {
        shown.textContent = entry.getAttribute("data-phone");
      }
      phone.hidden = false;
    }
    parts.forEach(function (part) {
      var input = block.querySelector('input[name="participant-' + part + "-" + n + '"]');
      if (!input) return;
      var from = entry.getAttribute("data-" + part + "-from");
      if (from === "instructor") {
        follow(input, entry.getAttribute("data-" + part), asked);
        return;
      }
      if (input.hasAttribute("data-typed")) return;
      if (from !== "phone") return;
      // Being typed into here: the phone's text waits for a later roster, so it is neither
      // put under the instructor's keystrokes nor joined to them.
      if (input === document.activeElement && document.hasFocus()) return;
      // Typed into before the page had sent it: the instructor's text stays.
      if (input.value !== "" && input.getAttribute("data-from") !== "phone") return;
      var text = entry.getAttribute("data-" + part);
      if (input.value !== text) input.value = text;
      input.setAttribute("data-from", "phone");
      input.setAttribute("aria-describedby", "from-phone-" + n);
    });
  }

  // The page's briefing is no longer this session's (stored, taken up elsewhere, or
  // unknown after a restart): the notice goes above the form, once.
  function showStale(roster) {
    var notice = roster.querySelector("#briefing-stale");
    var form = briefingForm();
    var shown = document.getElementById("briefing-stale");
    if (!notice || !form) return;
    // A store this page sent is what stored the briefing: its own notice says so.
    if (notice.getAttribute("data-kind") === "stored" && document.querySelector("#still-storing, #stored-late")) return;
    // A stored briefing names its numbers: a withdrawn one is called withdrawn, never stored.
    var each = function (attr, mark) {
      (roster.getAttribute(attr) || "").split(" ").forEach(function (n) {
        var block = n && document.getElementById("participant-" + n);
        if (block) mark(block);
      });
    };
    each("data-withdrawn", function (block) {
      setStage(block, "removed", "Entfernt");
      closeBlock(block);
    });
    each("data-stored", function (block) {
      setStage(block, "gone", "Nicht mehr offen: bereits gespeichert");
    });
    if (shown && shown.getAttribute("data-kind") === notice.getAttribute("data-kind")) return;
    if (shown) shown.remove();
    form.parentNode.insertBefore(notice, form);
    if (window.htmx) htmx.process(notice);
  }

  function applyRoster(text, asked) {
    if (!text || !briefingForm()) return;
    var parsed = document.createElement("template");
    parsed.innerHTML = text;
    // Anything else (the sign-in area once the session has ended) is not followed.
    var roster = parsed.content.querySelector("#roster");
    if (!roster) return;
    if (roster.hasAttribute("data-stale")) {
      showStale(roster);
      return;
    }
    var stale = document.getElementById("briefing-stale");
    if (stale) stale.remove();
    roster.querySelectorAll("i[data-field]").forEach(function (field) {
      var input = briefingForm().querySelector('input[name="' + field.getAttribute("data-field") + '"]');
      if (input) follow(input, field.getAttribute("data-value"), asked);
    });
    var summary = document.getElementById("roster-summary");
    var line = roster.getAttribute("data-summary");
    if (summary && summary.textContent !== line) summary.textContent = line;
    followCodeBudget(roster.querySelector("#code-budget"));
    var topic = document.getElementById("roster-topic");
    var title = roster.getAttribute("data-topic") || "";
    if (topic && topic.querySelector("span").textContent !== title) {
      topic.querySelector("span").textContent = title;
    }
    if (topic) topic.hidden = !title;
    fixTopic(roster.getAttribute("data-topic-fixed") === "1", title);
    var open = {};
    var unseen = false;
    roster.querySelectorAll("p[data-number]").forEach(function (entry) {
      var n = entry.getAttribute("data-number");
      open[n] = true;
      var block = document.getElementById("participant-" + n);
      if (block) applyEntry(block, entry, asked);
      else if (entry.getAttribute("data-stage") !== "removed") unseen = true;
    });
    if (unseen) addJoined();
    var count = document.getElementById("room-count");
    var joined = roster.getAttribute("data-room");
    if (count && joined && count.textContent !== joined) count.textContent = joined;
    document.querySelectorAll("#participants .participant[data-number]").forEach(function (block) {
      if (open[block.getAttribute("data-number")] || stageOf(block) === "gone") return;
      // Added after this roster was asked for: it cannot know the number yet.
      if (Number(block.getAttribute("data-added-at") || 0) >= asked) return;
      setStage(block, "gone", "Nicht mehr offen: bereits gespeichert");
    });
  }

  // The wrong codes of the last minute, and whether typed codes are paused: the box is
  // replaced when either changed, keeping the focus on its button.
  function followCodeBudget(fresh) {
    var shown = document.getElementById("code-budget");
    if (!fresh || !shown) return;
    var state = function (el) {
      return [el.getAttribute("data-count"), el.getAttribute("data-paused"), el.hidden].join("|");
    };
    if (state(fresh) === state(shown)) return;
    var focused = shown.contains(document.activeElement);
    var added = document.importNode(fresh, true);
    shown.replaceWith(added);
    if (window.htmx) htmx.process(added);
    if (focused) focusOn(added.querySelector("button"));
  }

  // Numbers a phone took through the room link have no block on this page yet: their
  // blocks are taken from the form as the server shows it now, in number order.
  var adding = false;

  function addJoined() {
    if (adding) return;
    adding = true;
    fetch("/new-briefing/", { credentials: "same-origin", cache: "no-store", headers: { "HX-Request": "true" } })
      .then(function (r) {
        return r.ok ? r.text() : "";
      })
      .then(function (text) {
        var list = document.getElementById("participants");
        if (!text || !list) return;
        var parsed = document.createElement("template");
        parsed.innerHTML = text;
        parsed.content.querySelectorAll("#participants > .participant[data-number]").forEach(function (block) {
          if (document.getElementById(block.id)) return;
          var added = document.importNode(block, true);
          added.setAttribute("data-added-at", String(Date.now()));
          list.appendChild(added);
          if (window.htmx) htmx.process(added);
        });
        enhance(list);
      })
      .catch(function () {})
      .then(function () {
        adding = false;
      });
  }

  var rosterTimer = null;
  var rosterAsking = false;

  function askRoster() {
    if (!briefingForm()) {
      clearInterval(rosterTimer);
      rosterTimer = null;
      return;
    }
    if (rosterAsking) return;
    rosterAsking = true;
    fetchRoster().then(function () {
      rosterAsking = false;
    });
  }

  // Resolves once the roster has been read and applied, or could not be read.
  function fetchRoster() {
    var asked = Date.now();
    var url = "/briefing-roster/?briefing=" + encodeURIComponent(briefingId());
    return fetch(url, { credentials: "same-origin", cache: "no-store", headers: { "HX-Request": "true" } })
      .then(function (r) {
        return r.ok ? r.text() : null;
      })
      .then(function (text) {
        applyRoster(text, asked);
      }, function () {});
  }

  function followRoster() {
    if (rosterTimer || !briefingForm()) return;
    rosterTimer = setInterval(askRoster, 1000);
  }

  // A store the database had not answered when the page was: asked about every second
  // until the notice says what became of it.
  var storeTimer = null;
  var storeAsking = false;

  function followStore() {
    if (storeTimer || !document.querySelector("#still-storing[data-store]")) return;
    storeTimer = setInterval(askStore, 1000);
  }

  function askStore() {
    var pending = document.querySelector("#still-storing[data-store]");
    if (!pending) {
      clearInterval(storeTimer);
      storeTimer = null;
      return;
    }
    if (storeAsking) return;
    storeAsking = true;
    var url = "/store-outcome/?store=" + encodeURIComponent(pending.getAttribute("data-store"));
    fetch(url, { credentials: "same-origin", cache: "no-store", headers: { "HX-Request": "true" } })
      .then(function (r) {
        return r.ok ? r.text() : "";
      })
      .then(function (text) {
        var parsed = document.createElement("template");
        parsed.innerHTML = text;
        var outcome = parsed.content.querySelector("#stored-late, #not-stored, #store-unknown");
        // Still being stored, or an answer that is no notice (the sign-in area): ask again.
        if (!outcome || !pending.isConnected) return;
        var shown = document.importNode(outcome, true);
        pending.replaceWith(shown);
        if (shown.id === "stored-late") {
          var stale = document.getElementById("briefing-stale");
          if (stale && stale.getAttribute("data-kind") === "stored") stale.remove();
          (shown.getAttribute("data-numbers") || "").split(" ").forEach(function (n) {
            var block = n && document.getElementById("participant-" + n);
            if (block) setStage(block, "gone", "Gespeichert");
          });
        }
        if (window.htmx) htmx.process(shown);
        focusOn(shown);
      })
      .catch(function () {})
      .then(function () {
        storeAsking = false;
      });
  }

  // Saving names everything that is still missing and goes to the first of it.
  var missing = null;

  function labelOf(field) {
    var label = field.id ? document.querySelector('label[for="' + field.id + '"]') : null;
    var text = label ? label.textContent.trim() : field.name;
    var block = field.closest(".participant");
    if (block) return text + " von Teilnehmer " + block.getAttribute("data-number");
    var legend = field.closest("fieldset") && field.closest("fieldset").querySelector("legend");
    return legend ? text + " (" + legend.textContent.trim() + ")" : text;
  }

  function showMissing() {
    var fields = missing;
    missing = null;
    var status = document.getElementById("submit-status");
    if (!status || !fields.length) return;
    var box = document.createElement("div");
    box.className = "alert";
    box.id = "missing";
    box.setAttribute("role", "alert");
    var p = document.createElement("p");
    p.textContent = "Noch nicht gespeichert. Bitte ausfüllen: " + fields.map(labelOf).join(", ") + ".";
    box.appendChild(p);
    status.replaceChildren(box);
    focusOn(fields[0]);
  }

  document.addEventListener(
    "invalid",
    function (evt) {
      if (!isBriefingField(evt.target)) return;
      if (!missing) {
        missing = [];
        setTimeout(showMissing, 0);
      }
      missing.push(evt.target);
    },
    true,
  );

  // Saving while someone has not passed asks once, naming who.
  function notPassed(form) {
    var waiting = [];
    form.querySelectorAll("#participants .participant[data-number]").forEach(function (block) {
      var stage = stageOf(block);
      if (stage === "passed" || stage === "removed" || stage === "gone" || stage === "storing") return;
      var n = block.getAttribute("data-number");
      var name = parts
        .slice(0, 2)
        .map(function (part) {
          var input = block.querySelector('input[name="participant-' + part + "-" + n + '"]');
          return input ? input.value.trim() : "";
        })
        .join(" ")
        .trim();
      var where = block.querySelector(".stage");
      waiting.push("Teilnehmer " + n + (name ? " (" + name + ")" : "") + ": " + (where ? where.textContent : ""));
    });
    return waiting;
  }

  document.addEventListener("htmx:confirm", function (evt) {
    var form = evt.detail.elt;
    if (!form || form.id !== "briefing") return;
    evt.preventDefault();
    // The roster as it stands now, not as it stood at the last look a second ago.
    fetchRoster().then(function () {
      var waiting = notPassed(form);
      if (waiting.length) {
        var question =
          (waiting.length === 1 ? "Noch nicht bestanden hat:\n" : "Noch nicht bestanden haben:\n") +
          waiting.join("\n") +
          "\n\nTrotzdem speichern?";
        if (!window.confirm(question)) return;
      }
      evt.detail.issueRequest(true);
    });
  });

  // The first code of a briefing fixes its catalogue, until every code is withdrawn: the
  // choice is shown as made, or open again.
  // A topic fixed elsewhere (a phone through the room link) is shown as the one chosen.
  function fixTopic(fixed, title) {
    var choice = document.getElementById("catalogue");
    var note = document.getElementById("catalogue-note");
    if (!choice) return;
    if (fixed && title && choice.selectedOptions.length && choice.selectedOptions[0].text !== title) {
      for (var i = 0; i < choice.options.length; i++) {
        if (choice.options[i].text === title) choice.selectedIndex = i;
      }
      showTopicLanguages();
    }
    if (choice.disabled === fixed) return;
    choice.disabled = fixed;
    if (note) {
      note.textContent = fixed
        ? "Mit dem ersten Code dieser Unterweisung festgelegt."
        : "Gilt für alle Teilnehmer; der erste Code legt es fest.";
    }
  }

  // The languages of the chosen topic's questions, under the choice.
  function showTopicLanguages() {
    var choice = document.getElementById("catalogue");
    var line = document.getElementById("catalogue-languages");
    if (!choice || !line || !choice.selectedOptions.length) return;
    var languages = choice.selectedOptions[0].getAttribute("data-languages") || "";
    line.querySelector("span").textContent = languages;
    line.hidden = !languages;
  }

  document.addEventListener("change", function (evt) {
    if (!evt.target || evt.target.id !== "catalogue") return;
    showTopicLanguages();
    // Kept like a typed field: a reload, Back or another tab shows the same choice.
    keep(evt.target);
    // A topic is chosen now: the notice that asked for one has done its work.
    var note = document.getElementById("catalogue-note");
    if (note && note.querySelector(".topic-needed")) {
      note.textContent = "Gilt für alle Teilnehmer; der erste Code legt es fest.";
    }
  });

  function enhance(root) {
    restoreDraft(root);
    showTopicLanguages();
    drawCodes(root);
    showRoomLinks(root);
    noteLoopback(root);
    suggestNow(root);
    followRoster();
    followStore();
  }

  // ---------- htmx hooks ----------

  // Where older rows are being loaded: the row before the loading row, and whether its
  // button had the focus.
  var loadedFrom = null;

  document.addEventListener("htmx:beforeRequest", function (evt) {
    // What was typed reaches the server before the page moves on.
    sendKept(false);
    askedFromInstructor = !!document.querySelector(
      "#main .view-briefing, #main .view-table, #main .view-due, #main .view-verify",
    );
    var form = evt.detail.elt;
    if (!form || !form.querySelector) return;
    var more = form.closest && form.closest("#more-rows");
    if (more) {
      loadedFrom = { before: more.previousElementSibling, pressed: more.contains(document.activeElement) };
    }
    var login = form.querySelector("input[name=login]");
    if (login) typed.login = login.value;
    var user = form.querySelector("input[name=username]");
    if (user) typed.username = user.value;
  });

  document.addEventListener("htmx:beforeSwap", function (evt) {
    var d = evt.detail;
    if (!d.shouldSwap || typeof d.serverResponse !== "string") return;
    var text = d.serverResponse;
    var whole = /<html[\s>]/i.test(text);
    var m = main();
    if (whole && d.target !== document.body) {
      // A whole page belongs in place of the body, not inside a part of it.
      d.target = document.body;
      d.swapOverride = "innerHTML";
    } else if (!whole && d.target === document.body && m) {
      d.target = m;
      d.swapOverride = "innerHTML";
    } else if (!whole && m && d.target !== m && /id="sign-in"/.test(text)) {
      // An instructor route answered with the sign-in area (the session is gone):
      // show it as the view instead of inside the form.
      d.target = m;
      d.swapOverride = "innerHTML";
    }
  });

  document.addEventListener("htmx:afterSwap", function (evt) {
    var target = evt.detail.target;
    var path = (evt.detail.requestConfig && evt.detail.requestConfig.path) || "";
    say("");
    if (!target) return;
    if (target.id === "rows") {
      // A search starts again from the newest row.
      var count = document.getElementById("row-count");
      if (count) count.removeAttribute("data-first");
      countRows();
      return;
    }
    if (target.id === "more-rows") {
      countRows();
      // Pressed rather than scrolled to: go on at the first row loaded.
      if (loadedFrom && loadedFrom.pressed) {
        var next = loadedFrom.before ? loadedFrom.before.nextElementSibling : null;
        if (next && next.hasAttribute("data-id")) focusOn(next);
      }
      loadedFrom = null;
      return;
    }
    enhance(document);
    if (target.id === "participants") {
      fixTopic(true);
      // The summary and the topic follow the new code now, not at the next second.
      askRoster();
      var added = target.lastElementChild;
      if (added) added.setAttribute("data-added-at", String(Date.now()));
      focusOn(added && added.querySelector("input"));
      return;
    }
    if (target.id === "catalogue-note") {
      // A code was asked for before a topic was chosen: the choice is what to do next.
      focusOn(document.getElementById("catalogue"));
      return;
    }
    var root = target === document.body ? main() || target : target;
    var verb = (evt.detail.requestConfig && evt.detail.requestConfig.verb) || "";
    var field = markRefusal(root, path, verb);
    if (target.id === "submit-status") {
      focusOn(target.querySelector("#not-stored, #still-storing") || target);
      return;
    }
    focusOn(field || headingIn(root));
  });

  // The page's own words for a failed request, in the language it is shown in.
  function statusText(name, fallback) {
    var status = document.getElementById("status");
    return (status && status.getAttribute("data-" + name)) || fallback;
  }

  document.addEventListener("htmx:responseError", function (evt) {
    var xhr = evt.detail.xhr;
    var text = statusText("failed", "Das hat nicht geklappt (Fehler %s). Bitte versuchen Sie es noch einmal.");
    say(text.replace("%s", String(xhr.status)));
  });

  document.addEventListener("htmx:sendError", function () {
    say(statusText("offline", "Keine Verbindung zum Server. Bitte prüfen Sie das Netz und versuchen Sie es noch einmal."));
  });

  // The attendance sheet's button prints it; without the script the browser's own does.
  function offerPrint() {
    var button = document.getElementById("print-sheet");
    if (!button) return;
    button.hidden = false;
    button.addEventListener("click", function () {
      window.print();
    });
  }

  function start() {
    restoreLeft();
    enhance(document);
    fillLoginFromFragment();
    countRows();
    offerPrint();
  }

  window.addEventListener("hashchange", fillLoginFromFragment);

  // Back and Forward load the view again from the server (no history cache).
  document.addEventListener("htmx:historyRestore", function () {
    enhance(document);
    countRows();
    focusOn(headingIn(main() || document.body));
  });

  if (document.readyState === "loading") {
    document.addEventListener("DOMContentLoaded", start);
  } else {
    start();
  }
})();
