// The login, reset and first-password dialogs, and what follows a login.

// After a login, a reset or the first password: the rights read again, the integrator view
// (stored), the page redrawn and the reads of the after-login list run at once.
const afterLogin = async () => {
  closeDialog();
  await readAuth();
  UI.view = "int";
  LS.set("view", "int");
  show();
  refreshAll();
};

// Sends on a click of `button` and on Enter in any field of `box`; send() returns whether the
// dialog is done. The box's message shows in `msg`.
const dialogSend = (box, button, msg, send) => {
  let busy = false;
  const run = async () => {
    if (busy) return;
    busy = true;
    button.disabled = true;
    try {
      await send();
    } catch (e) {
      say(msg, e.message, true);
      box.__onError?.();
    } finally {
      busy = false;
      button.disabled = false;
    }
  };
  button.addEventListener("click", run);
  box.addEventListener("keydown", (e) => {
    if (e.key === "Enter" && e.target instanceof HTMLInputElement) run();
  });
};

const openLogin = () => {
  const managed = !!(AUTH && AUTH.managed);
  const box = dialog(`<h2>${esc(managed ? _("Anmelden") : _("Integrator-Anmeldung"))}</h2>
<p class="note">${esc(managed
    ? _("Diese Anlage wird von Ihrem Integrator betreut. Melden Sie sich mit dem Integrator- oder dem Kunden-Kennwort an.")
    : _("Einstellungen und Freigaben sind mit dem Integrator-Kennwort geschützt."))}</p>
<label for="lgPw">${esc(_("Kennwort"))}</label><input id="lgPw" type="password" autocomplete="current-password">
<div id="lgMsg" class="msg err" hidden></div>
<div class="acts"><button type="button" class="btn link" id="lgForgot">${esc(_("Kennwort vergessen?"))}</button><span class="spacer"></span>
<button type="button" class="btn" data-cancel>${esc(_("Abbrechen"))}</button><button type="button" class="btn pri" id="lgGo">${esc(_("Anmelden"))}</button></div>`);
  const pw = box.querySelector("#lgPw");
  box.querySelector("#lgForgot").addEventListener("click", openReset);
  box.__onError = () => pw.select();
  dialogSend(box, box.querySelector("#lgGo"), box.querySelector("#lgMsg"), async () => {
    await post("api/login", { password: pw.value });
    await afterLogin();
  });
};

const openReset = () => {
  const id = (ST && ST.box_id) || "";
  const box = dialog(`<h2>${esc(_("Kennwort zurücksetzen"))}</h2>
<p class="note">${esc(_("Aus Sicherheitsgründen kann nur BRENNICK das Kennwort freigeben. Schicken Sie BRENNICK die Box-Kennung auf dem üblichen Weg. Sie bekommen einen Rücksetz-Code, der nur für diese Box gilt, nur einmal funktioniert und nach wenigen Tagen abläuft."))}</p>
<label for="rsId">${esc(_("Box-Kennung"))}</label>
<div class="inline"><input id="rsId" class="mono" readonly value="${esc(id)}"><button type="button" class="btn" id="rsCopy">${esc(_("Kopieren"))}</button></div>
<label for="rsCode">${esc(_("Rücksetz-Code (beginnt mit QLR1-)"))}</label><textarea id="rsCode" rows="3" class="mono" spellcheck="false"></textarea>
<label for="rsNew">${esc(_("Neues Kennwort (mind. 8 Zeichen)"))}</label><input id="rsNew" type="password" autocomplete="new-password">
<label for="rsNew2">${esc(_("Wiederholen"))}</label><input id="rsNew2" type="password" autocomplete="new-password">
<div id="rsMsg" class="msg err" hidden></div>
<div class="acts"><button type="button" class="btn" data-cancel>${esc(_("Abbrechen"))}</button><button type="button" class="btn pri" id="rsGo">${esc(_("Kennwort setzen"))}</button></div>`);
  const idField = box.querySelector("#rsId");
  const copy = box.querySelector("#rsCopy");
  copy.addEventListener("click", async () => {
    try {
      await navigator.clipboard.writeText(idField.value);
      copy.textContent = _("Kopiert");
      announce(_("Kopiert"));
    } catch {
      idField.focus();
      idField.select();
    }
  });
  dialogSend(box, box.querySelector("#rsGo"), box.querySelector("#rsMsg"), async () => {
    const pw = box.querySelector("#rsNew").value;
    if (pw !== box.querySelector("#rsNew2").value) throw new Error(_("Die beiden Eingaben sind verschieden."));
    await post("api/password/reset", { code: box.querySelector("#rsCode").value.trim(), new: pw });
    await afterLogin();
  });
};

// Shown at start while no password is set; no cancel, it closes only after success.
const openSetup = () => {
  const box = dialog(`<h2>${esc(_("Integrator-Kennwort festlegen"))}</h2>
<p class="note">${esc(_("Das Kennwort schützt Einstellungen und Freigaben. Ohne Anmeldung zeigt die Box nur die Kundenansicht."))}</p>
<label for="suNew">${esc(_("Kennwort (mind. 8 Zeichen)"))}</label><input id="suNew" type="password" autocomplete="new-password">
<label for="suNew2">${esc(_("Wiederholen"))}</label><input id="suNew2" type="password" autocomplete="new-password">
<div id="suMsg" class="msg err" hidden></div>
<div class="acts"><button type="button" class="btn pri" id="suGo">${esc(_("Festlegen"))}</button></div>`);
  dialogSend(box, box.querySelector("#suGo"), box.querySelector("#suMsg"), async () => {
    const pw = box.querySelector("#suNew").value;
    if (pw !== box.querySelector("#suNew2").value) throw new Error(_("Die beiden Eingaben sind verschieden."));
    await post("api/password", { new: pw });
    await afterLogin();
  });
};

// Logging out (the system screen's buttons): the customer view, not stored.
const logout = async () => {
  try {
    await post("api/logout");
  } finally {
    await readAuth();
    UI.view = "cust";
    window.scrollTo(0, 0);
    show();
  }
};
