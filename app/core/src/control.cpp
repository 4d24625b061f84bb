/*
 * Turns one JSON command into calls on the app and answers with a JSON object. handle_control()
 * checks that the command is an object with a string under "do", then runs the branch for that
 * word; arguments a branch requires are checked before it touches the app. A success starts from
 * {"ok": true} and may gain fields, a refusal comes from fail() with its reason. Both hooks are
 * optional: without backend_state the state has no "backend" added here, without advance that
 * command is refused.
 */
#include "qlm_app/control.hpp"

namespace qlm_app {

namespace {

nlohmann::json fail(const std::string& why) { return {{"ok", false}, {"error", why}}; }

// A missing key and a value of another type both give nullopt, so pickBox with a number as "url"
// acts like pickBox without one.
std::optional<std::string> text_or_null(const nlohmann::json& cmd, const char* key) {
  auto it = cmd.find(key);
  if (it == cmd.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

nlohmann::json handle_control(AppDelegate& app, const nlohmann::json& cmd, const ControlHooks& hooks) {
  // contains() comes before cmd["do"] because operator[] on a const nlohmann::json requires that
  // the key exists; the branches below keep the same order.
  if (!cmd.is_object() || !cmd.contains("do") || !cmd["do"].is_string()) return fail("no command");
  const auto what = cmd["do"].get<std::string>();
  nlohmann::json ok{{"ok", true}};
  if (what == "state") {
    auto s = app.state();
    if (hooks.backend_state) s["backend"] = hooks.backend_state();
    ok["state"] = std::move(s);
    return ok;
  }
  if (what == "quit") {
    const auto reply = app.applicationShouldTerminate(false);
    ok["reply"] = reply == TerminateReply::now ? "now" : reply == TerminateReply::cancel ? "cancel" : "later";
    // The delegate only decides, so with `now` the ending is left to this caller. With `later` it
    // is not: a stop under way ends the app itself, and an open question waits for "answer".
    if (reply == TerminateReply::now) app.ports.ui.terminate();
    return ok;
  }
  if (what == "answer") {
    const auto* alert = app.pendingAlert();
    if (!alert) return fail("no alert");
    // -1 reaches answerAlert() when the command names neither a button text nor an integer index.
    // For the quit question it matches neither action, so the alert just closes.
    int index = -1;
    if (auto b = text_or_null(cmd, "button")) {
      for (std::size_t i = 0; i < alert->buttons.size(); ++i)
        if (alert->buttons[i] == *b) index = static_cast<int>(i);
      if (index < 0) return fail("no such button");
    } else if (cmd.contains("index") && cmd["index"].is_number_integer()) {
      index = cmd["index"].get<int>();
    }
    app.answerAlert(index);
    return ok;
  }
  if (what == "menu") {
    auto action = text_or_null(cmd, "action");
    if (!action) return fail("no action");
    app.mainMenuAction(*action);
    return ok;
  }
  if (what == "reopen") {
    app.applicationShouldHandleReopen();
    return ok;
  }
  if (what == "poweroff") {
    app.willPowerOff();
    return ok;
  }
  if (what == "pickBox") {
    app.pickBox(text_or_null(cmd, "url"));
    return ok;
  }
  if (what == "removeCurrent") {
    app.removeCurrent();
    return ok;
  }
  if (what == "menus") {
    ok["title"] = app.status ? nlohmann::json(*app.status) : nlohmann::json(nullptr);
    ok["status"] = menu_json(app.statusMenu);
    ok["sites"] = {{"title", app.anlageMenu.title}, {"items", menu_json(app.anlageMenu.submenu)}};
    ok["main"] = menu_json(app.mainMenu);
    return ok;
  }
  if (what == "menuWillOpen") {
    app.menuWillOpen();
    return ok;
  }
  if (what == "click") {
    const auto menu = text_or_null(cmd, "menu");
    const std::vector<MenuItem>* items = !menu                ? nullptr
                                         : *menu == "status" ? &app.statusMenu
                                         : *menu == "sites"  ? &app.anlageMenu.submenu
                                         : *menu == "main"   ? &app.mainMenu
                                                             : nullptr;
    if (!items) return fail("no such menu");
    if (!cmd.contains("path") || !cmd["path"].is_array() || cmd["path"].empty()) return fail("no path");
    const MenuItem* item = nullptr;
    // Each index picks an item of the current level, then the walk goes down into its submenu: [2,
    // 0] is the first entry below the third item. The path is not empty here, so `item` is set
    // after the loop.
    for (const auto& index : cmd["path"]) {
      if (!index.is_number_integer() || index.get<std::int64_t>() < 0 ||
          index.get<std::uint64_t>() >= items->size())
        return fail("no such item");
      item = &(*items)[index.get<std::size_t>()];
      items = &item->submenu;
    }
    if (item->separator || !item->enabled || item->action.empty()) return fail("not clickable");
    const auto copy = *item;  // the action may rebuild the menus
    app.perform(copy);
    return ok;
  }
  if (what == "addBox") {
    app.addBox();
    return ok;
  }
  if (what == "dialog") {
    ok["view"] = app.addBoxView();
    return ok;
  }
  if (what == "type") {
    auto text = text_or_null(cmd, "text");
    if (!text) return fail("no text");
    if (app.addModel.busy) return fail("field disabled");
    app.addModel.address = *text;
    return ok;
  }
  if (what == "return") {
    app.addBoxReturn();
    return ok;
  }
  if (what == "button") {
    app.addBoxButton();
    return ok;
  }
  if (what == "choose") {
    if (!cmd.contains("index") || !cmd["index"].is_number_integer()) return fail("no index");
    const auto i = cmd["index"].get<std::int64_t>();
    if (i < 0 || static_cast<std::size_t>(i) >= app.addModel.found.size() || !app.addModel.pick)
      return fail("no such row");
    // Copied before the call, so the entry stays valid if pick changes the found list.
    const auto entry = app.addModel.found[static_cast<std::size_t>(i)];
    app.addModel.pick(entry);
    return ok;
  }
  if (what == "closeDialog") {
    app.addWindow.shown = false;
    return ok;
  }
  if (what == "advance") {
    if (!cmd.contains("ms") || !cmd["ms"].is_number_integer()) return fail("no ms");
    if (!hooks.advance || !hooks.advance(cmd["ms"].get<std::int64_t>())) return fail("no virtual clock");
    return ok;
  }
  return fail("unknown command");
}

}  // namespace qlm_app
