#include "platform/shell/menu.h"

#include <algorithm>
#include <cctype>

namespace quorvel::shell {
namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// Named keys of the accelerator syntax and their GDK names.
std::optional<std::string> key_name(std::string_view key) {
  if (key.size() == 1) {
    unsigned char c = static_cast<unsigned char>(key[0]);
    if (std::isalnum(c)) return std::string(1, static_cast<char>(std::tolower(c)));
    static constexpr std::pair<char, std::string_view> kPunctuation[] = {
        {',', "comma"},       {'.', "period"},      {'/', "slash"},        {';', "semicolon"},
        {'\'', "apostrophe"}, {'[', "bracketleft"}, {']', "bracketright"}, {'\\', "backslash"},
        {'-', "minus"},       {'=', "equal"},       {'`', "grave"},        {'+', "plus"},
    };
    for (const auto& [ch, name] : kPunctuation) {
      if (key[0] == ch) return std::string(name);
    }
    return std::nullopt;
  }
  std::string k = lower(key);
  if (k.size() >= 2 && k[0] == 'f' && std::all_of(k.begin() + 1, k.end(), ::isdigit)) {
    int n = std::stoi(k.substr(1));
    if (n >= 1 && n <= 24) return "F" + std::to_string(n);
    return std::nullopt;
  }
  static constexpr std::pair<std::string_view, std::string_view> kNamed[] = {
      {"space", "space"},    {"enter", "Return"},        {"return", "Return"},
      {"tab", "Tab"},        {"backspace", "BackSpace"}, {"delete", "Delete"},
      {"escape", "Escape"},  {"esc", "Escape"},          {"home", "Home"},
      {"end", "End"},        {"pageup", "Page_Up"},      {"pagedown", "Page_Down"},
      {"up", "Up"},          {"down", "Down"},           {"left", "Left"},
      {"right", "Right"},    {"arrowup", "Up"},          {"arrowdown", "Down"},
      {"arrowleft", "Left"}, {"arrowright", "Right"},    {"insert", "Insert"},
      {"plus", "plus"},
  };
  for (const auto& [name, gdk] : kNamed) {
    if (k == name) return std::string(gdk);
  }
  return std::nullopt;
}

}  // namespace

std::optional<Accelerator> parse_accelerator(std::string_view text) {
  Accelerator accelerator;
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    auto plus = text.find('+', start);
    if (plus == start && plus + 1 == text.size()) {  // a final "+" key
      parts.push_back(text.substr(plus));
      break;
    }
    parts.push_back(text.substr(start, plus == std::string_view::npos ? plus : plus - start));
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  if (parts.size() < 1) return std::nullopt;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    std::string m = lower(parts[i]);
    if (m == "cmdorctrl" || m == "commandorcontrol" || m == "ctrl" || m == "control") {
      accelerator.control = true;
    } else if (m == "shift") {
      accelerator.shift = true;
    } else if (m == "alt" || m == "option") {
      accelerator.alt = true;
    } else if (m == "super" || m == "cmd" || m == "command" || m == "meta") {
      accelerator.super = true;
    } else {
      return std::nullopt;
    }
  }
  auto key = key_name(parts.back());
  if (!key) return std::nullopt;
  accelerator.key = *key;
  return accelerator;
}

}  // namespace quorvel::shell
