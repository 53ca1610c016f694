#include "base/text_fold.h"

#include <glib.h>

namespace quorvel::text {
namespace {

bool is_invisible(gunichar c) {
  return (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2060 && c <= 0x2064) || (c >= 0x206A && c <= 0x206F) || c == 0xFEFF;
}

void append_utf8(std::string& out, gunichar c) {
  char bytes[6];
  out.append(bytes, static_cast<std::size_t>(g_unichar_to_utf8(c, bytes)));
}

void fold_char(std::string& out, gunichar c) {
  switch (c) {
    case 0x017F:
      out += "s";
      return;
    case 0xFB00:
      out += "ff";
      return;
    case 0xFB01:
      out += "fi";
      return;
    case 0xFB02:
      out += "fl";
      return;
    case 0xFB03:
      out += "ffi";
      return;
    case 0xFB04:
      out += "ffl";
      return;
    case 0xFB05:
    case 0xFB06:
      out += "st";
      return;
    default:
      append_utf8(out, c);
  }
}

}  // namespace

std::string fold_text_chars(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const char* at = text.data();
  const char* end = text.data() + text.size();
  while (at < end) {
    const gunichar c = g_utf8_get_char_validated(at, end - at);
    if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2)) {
      // A byte that starts no character stays as it is.
      out.push_back(*at++);
      continue;
    }
    const char* next = g_utf8_next_char(at);
    if (is_invisible(c)) {
      at = next;
      continue;
    }
    if (c >= 'A' && c <= 'Z') {
      fold_char(out, c + ('a' - 'A'));
    } else if (c >= 0xC0) {
      gchar* lowered = g_utf8_strdown(at, next - at);
      for (const char* p = lowered; *p; p = g_utf8_next_char(p)) fold_char(out, g_utf8_get_char(p));
      g_free(lowered);
    } else {
      fold_char(out, c);
    }
    at = next;
  }
  return out;
}

std::string lower_case(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const char* at = text.data();
  const char* end = text.data() + text.size();
  while (at < end) {
    // Whole runs of characters at once, so that a letter's case may depend
    // on its neighbours (a capital sigma is final only at a word's end).
    const char* stop = at;
    g_utf8_validate(at, end - at, &stop);
    if (stop > at) {
      gchar* lowered = g_utf8_strdown(at, stop - at);
      out += lowered;
      g_free(lowered);
      at = stop;
    }
    // A byte that starts no character (or a NUL, which ends GLib's runs).
    if (at < end) out.push_back(*at++);
  }
  return out;
}

}  // namespace quorvel::text
