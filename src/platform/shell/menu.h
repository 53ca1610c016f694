// The application menu, described independently of any backend.
//
// A menu is a list of submenus whose items are the platform's predefined
// items (which act inside the shell and send no event), the program's own
// items (an id, a title and an accelerator text such as "CmdOrCtrl+Q"), and
// separators. Choosing an own item calls the menu-event handler with its id.
// Plain values: any thread may build or read them.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quorvel::shell {

class App;

enum class PredefinedItem {
  About,
  Services,
  Hide,
  HideOthers,
  ShowAll,
  Cut,
  Copy,
  Paste,
  SelectAll,
  Fullscreen,
  Minimize,
  Maximize,
  CloseWindow,
};

struct OwnItem {
  std::string id;
  std::string title;
  std::string accelerator;  // empty: none
};

struct Separator {};

using MenuItem = std::variant<PredefinedItem, OwnItem, Separator>;

struct Submenu {
  std::string title;
  std::vector<MenuItem> items;
};

struct Menu {
  std::vector<Submenu> submenus;
};

using MenuEventHandler = std::function<void(App&, std::string_view id)>;

// A parsed accelerator. `key` is a GDK-style key name ("q", "F5", "Delete").
struct Accelerator {
  std::string key;
  bool control = false;
  bool shift = false;
  bool alt = false;
  bool super = false;
  bool operator==(const Accelerator&) const = default;
};

// Parses "CmdOrCtrl+Shift+Z"-style texts (modifiers joined by "+", case
// ignored, then one key). "CmdOrCtrl" is Control on Linux. Empty for a text
// that cannot be parsed: the item then has no accelerator.
std::optional<Accelerator> parse_accelerator(std::string_view text);

}  // namespace quorvel::shell
