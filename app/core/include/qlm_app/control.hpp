#pragma once
// The control socket's commands: one JSON object in, one out. Tests read the app's state and
// act as the user, the system or another process would.
//   {"do": "state"}                       -> {"ok": true, "state": {...}}
//   {"do": "quit"}                        the user's quit -> {"ok": true, "reply": "now"|"cancel"|"later"}
//   {"do": "answer", "button": "Abbrechen"} or {"do": "answer", "index": 1}   the pending alert
//   {"do": "menu", "action": "terminate"} a click on an item of the main menu
//   {"do": "reopen"}                      a click on the Dock icon
//   {"do": "poweroff"}                    the system's power-off notice
//   {"do": "pickBox", "url": "http://..."|null}, {"do": "removeCurrent"}
//   {"do": "advance", "ms": 3000}         the virtual clock
//   {"do": "menus"}                       -> {"ok": true, "title": ..., "status": [...],
//                                             "sites": {"title": ..., "items": [...]}, "main": [...]}
//   {"do": "menuWillOpen"}                a menu opens
//   {"do": "click", "menu": "status"|"sites"|"main", "path": [2, 0]}   an item by its indices
//   {"do": "addBox"}                      opens the add-a-box dialog
//   {"do": "dialog"}                      -> {"ok": true, "view": {...}} the dialog's view
//   {"do": "type", "text": "..."}         the address field's text
//   {"do": "return"}, {"do": "button"}    Return in the field, the button
//   {"do": "choose", "index": 0}          a found row
//   {"do": "closeDialog"}                 the window closed by hand
// The drawn backend (QuillmereMain on GTK) adds, through ControlHooks::backend_command:
//   {"do": "panel", "path": "/x"|"paths": [...]|"cancel": true}   the open save or open dialog
//   {"do": "cookies"}                     -> {"ok": true, "cookies": [...]} the store's qlm_session
//   {"do": "script", "js": "..."}         -> {"ok": true, "result": ...} an async function's body
//                                           run in the page, its returned value as JSON
//   {"do": "snapshot", "path": "/x.png"}  the web view as a PNG
// and answers "answer" and "reopen" through its real dialog and the application's activate; its
// state ("backend") shows the window, the dialogs, the pop-up menu and the opener's calls.
// Errors: {"ok": false, "error": "..."}.
#include <functional>

#include <nlohmann/json.hpp>

#include "qlm_app/app_delegate.hpp"

namespace qlm_app {

struct ControlHooks {
  // Moves the virtual clock; false when the app runs on the real one.
  std::function<bool(std::int64_t)> advance;
  // Records of the backend, merged into the state (keep-awake tokens, opener calls ...).
  std::function<nlohmann::json()> backend_state;
  // Commands of a drawn backend, tried before the app's own: true when it took the command; its
  // reply then comes through `reply`, at once or later on the main loop.
  std::function<bool(const nlohmann::json& command, std::function<void(nlohmann::json)> reply)> backend_command;
  // After every command: a drawn backend redraws what the command changed.
  std::function<void()> after_command;
};

// A menu as JSON: title, action, key, enabled, check ("off", "on", "mixed"), toolTip, image,
// and where they apply represented, wrapped (the grey text) and submenu; {"separator": true}.
nlohmann::json menu_json(const std::vector<MenuItem>& items);

nlohmann::json handle_control(AppDelegate& app, const nlohmann::json& command, const ControlHooks& hooks);

}  // namespace qlm_app
