/*
 * Decides whether a shell line only reads, in two passes. Splitter walks the line once, building a
 * word in `word_`, words in `command_` and finished commands in `result_`; a false from step()
 * ends the walk with no answer. Words whose expansion is unknown are marked risky, and
 * finish_word() checks them against the program already seen in the same command.
 * is_read_only_invocation() then drops shell keywords from the front of each command and looks the
 * program up, with table_read_only() testing the arguments of programs that can also write.
 */
#include "permissions/shell_command.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <initializer_list>
#include <span>

#include "base/text.h"

namespace quorvel::permissions {
namespace {

using Words = std::vector<std::string>;

// Programs that only read, whatever their arguments.
constexpr std::array<std::string_view, 57> kAlwaysReadOnly = {
    "ls",     "cat",     "head",     "tail",      "wc",      "pwd",      "echo",     "printf",
    "which",  "whereis", "type",     "stat",      "du",      "df",       "date",     "uname",
    "whoami", "id",      "hostname", "true",      "false",   "cut",      "tr",       "jq",
    "diff",   "cmp",     "comm",     "basename",  "dirname", "realpath", "readlink", "md5",
    "md5sum", "shasum",  "sha1sum",  "sha256sum", "hexdump", "od",       "strings",  "nl",
    "column", "tac",     "rev",      "fold",      "expand",  "seq",      "sleep",    "test",
    "[",      "sw_vers", "otool",    "nm",        "lsof",    "netstat",  "grep",     "egrep",
    "fgrep"};

// Words before the program that the risky-word rule looks through.
constexpr std::array<std::string_view, 9> kLeadingKeywords = {
    "!", "do", "if", "then", "else", "elif", "time", "while", "until"};

// Programs known to read the short flag alone as a request for help or
// their version. Programs that halt the machine are never here: on Linux
// `shutdown -h` powers it off.
constexpr std::array<std::string_view, 39> kShortHelpPrograms = {
    "git",    "npm",   "npx",   "pnpm",   "yarn", "node", "deno",   "python",  "python3",   "pip",
    "pip3",   "cargo", "rustc", "rustup", "go",   "gh",   "docker", "kubectl", "make",      "cmake",
    "ninja",  "curl",  "wget",  "rg",     "fd",   "uv",   "poetry", "pytest",  "terraform", "mvn",
    "gradle", "brew",  "ruby",  "perl",   "php",  "java", "tsc",    "eslint",  "prettier"};
constexpr std::array<std::string_view, 16> kShortVersionPrograms = {
    "python", "python3", "pip",  "pip3", "cargo",  "rustc",  "rustup", "ssh",
    "curl",   "wget",    "perl", "uv",   "poetry", "pytest", "rg",     "fd"};
constexpr std::array<std::string_view, 6> kDashVersionPrograms = {"java",    "javac", "ffmpeg",
                                                                  "ffprobe", "scala", "kotlin"};

template <std::size_t N>
bool among(std::string_view word, const std::array<std::string_view, N>& set) {
  return std::find(set.begin(), set.end(), word) != set.end();
}

bool among(std::string_view word, std::initializer_list<std::string_view> set) {
  return std::find(set.begin(), set.end(), word) != set.end();
}

bool is_ascii_alnum(char32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// One character of the line and its length in bytes; a byte that does not
// start a valid sequence is one character of its own.
struct Char {
  char32_t value = 0;
  std::size_t size = 1;
};

// Needs `i` inside the line. The lead byte gives the length, 3 for 0xE2, and the sequence is
// decoded only when it fits and is valid. Otherwise the size is 1, so a scan still moves on, and
// the word keeps the original byte because callers copy from the line and not from the value.
Char char_at(std::string_view line, std::size_t i) {
  const auto byte = static_cast<unsigned char>(line[i]);
  if (byte < 0x80) return {byte, 1};
  std::size_t size = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
  if (size == 1 || i + size > line.size() || !text::is_valid_utf8(line.substr(i, size))) {
    return {0xFFFD, 1};
  }
  Char out;
  out.size = text::decode(line, i, out.value);
  return out;
}

bool is_blank(char32_t c) {
  if (c < 0x80) return c == ' ' || (c >= '\t' && c <= '\r');
  return text::is_whitespace(c);
}

class Splitter {
 public:
  explicit Splitter(std::string_view line) : line_(line) {}

  // Single use, as the result is moved out. The last word needs no separator after it, so it is
  // finished here. A line with no command gives nullopt, which matters to is_read_only_command():
  // its test would succeed on an empty list.
  std::optional<std::vector<SimpleCommand>> run() {
    while (i_ < line_.size()) {
      if (!step()) return std::nullopt;
    }
    if (!finish_word()) return std::nullopt;
    close_command();
    if (result_.empty()) return std::nullopt;
    return std::move(result_);
  }

 private:
  char peek(std::size_t offset) const {
    return i_ + offset < line_.size() ? line_[i_ + offset] : '\0';
  }
  bool has(std::size_t offset) const { return i_ + offset < line_.size(); }

  bool next_is_blank_or_semicolon() const {
    if (!has(1)) return false;
    if (peek(1) == ';') return true;
    return is_blank(char_at(line_, i_ + 1).value);
  }

  void append(std::string_view bytes) {
    word_.append(bytes);
    started_ = true;
  }

  // The risk test comes before the word is added, so it looks at the program in front of it. In
  // `git log $x` that is `git`, which is not on the always read-only list, and the whole line is
  // refused; `cat $x` passes.
  bool finish_word() {
    bool accepted = true;
    if (started_) {
      if (risky_ && !command_.empty()) accepted = program_takes_any_word();
      if (accepted) {
        // The index is taken before the push: in `! git status` the `!` is passed over and
        // `program_` becomes 1.
        if (program_ == std::string::npos && !among(word_, kLeadingKeywords)) {
          program_ = command_.size();
        }
        command_.push_back(std::move(word_));
      }
    }
    word_.clear();
    started_ = false;
    risky_ = false;
    return accepted;
  }

  // A word that could name anything may only reach programs that are
  // harmless whatever they are handed.
  bool program_takes_any_word() const {
    if (program_ == std::string::npos) return true;
    const std::string& program = command_[program_];
    // `for` only stores its words in a variable, and each `$` use of that variable is tested in
    // its own command, so `for f in *; do rm $f; done` fails at `rm`.
    return among(program, kAlwaysReadOnly) || program == "cd" || program == "for";
  }

  void close_command() {
    // Two separators in a row, or a redirection by itself, leave no words, so no empty command
    // reaches the result.
    if (!command_.empty()) result_.push_back(std::move(command_));
    command_.clear();
    program_ = std::string::npos;
  }

  // Handles one character or construct at `i_` and must move past it, or run() would not end.
  // Separators finish the word before they close the command, since the last word would otherwise
  // land in the next command.
  bool step() {
    const Char c = char_at(line_, i_);
    switch (c.value) {
      case '\n':
      case ';':
        if (!finish_word()) return false;
        close_command();
        ++i_;
        return true;
      case '"':
        return double_quoted();
      case '\'': {
        const std::size_t close = line_.find('\'', i_ + 1);
        if (close == std::string_view::npos) return false;
        append(line_.substr(i_ + 1, close - i_ - 1));
        i_ = close + 1;
        return true;
      }
      case '$':
        return dollar();
      case '&':
        // The word before `&>` is an argument and not a descriptor, so it is finished first, and
        // `i_` is left on the `>` where redirection() expects it. The descriptor `&` fits neither
        // `&1` nor `&2`, so only /dev/null is accepted.
        if (peek(1) == '>') {
          if (!finish_word()) return false;
          ++i_;
          return redirection("&");
        }
        if (peek(1) == '&') {
          if (!finish_word()) return false;
          close_command();
          i_ += 2;
          return true;
        }
        return false;  // a background job
      case '(':
      case ')':
      case '<':
      case '`':
        return false;
      case '*':
      case '?':
        glob_character();
        return true;
      case '[':
        // In `[ -f x ]` a blank comes before the `]`, so the `[` is a plain word, the test
        // program; `[ab]*` closes within the word and is a glob.
        if (bracket_closes_in_word()) {
          glob_character();
        } else {
          append("[");
          ++i_;
        }
        return true;
      case '>':
        return word_redirection();
      case '\\': {
        if (!has(1)) return false;
        if (peek(1) == '\n') {
          i_ += 2;
          return true;
        }
        const Char escaped = char_at(line_, i_ + 1);
        append(line_.substr(i_ + 1, escaped.size));
        i_ += 1 + escaped.size;
        return true;
      }
      case '#':
        // Only a `#` at the start of a word opens a comment. `a#b` keeps it, and so does `$#`,
        // because dollar() has already started the word. The newline is left in place to end the
        // command.
        if (started_) {
          append("#");
          ++i_;
        } else {
          const std::size_t newline = line_.find('\n', i_);
          i_ = newline == std::string_view::npos ? line_.size() : newline;
        }
        return true;
      case '{':
        return open_brace();
      case '}':
        if (!started_ && (!has(1) || next_is_blank_or_semicolon())) return false;
        append("}");
        ++i_;
        return true;
      case '|':
        if (peek(1) == '&') return false;
        if (!finish_word()) return false;
        close_command();
        ++i_;
        if (peek(0) == '|') ++i_;
        return true;
      default:
        if (is_blank(c.value)) {
          if (!finish_word()) return false;
        } else {
          append(line_.substr(i_, c.size));
        }
        i_ += c.size;
        return true;
    }
  }

  static bool starts_expansion(char c) {
    return is_ascii_alnum(static_cast<unsigned char>(c)) ||
           std::string_view("!#$*-?@_{").find(c) != std::string_view::npos;
  }

  // Refuses `$(`, which runs a command, and the two quoted forms. Only the `$` itself is consumed,
  // so in `${x}` open_brace() finds a started word and does not take the `{` for a brace group. A
  // `$` at the end of a word, as in `a$`, is literal and not risky.
  bool dollar() {
    if (has(1)) {
      const char next = peek(1);
      if (next == '"' || next == '\'' || next == '(') return false;
      if (next != '\0' && starts_expansion(next)) {
        append("$");
        risky_ = true;
        ++i_;
        return true;
      }
    }
    append("$");
    ++i_;
    return true;
  }

  // Goes byte by byte, which works because no byte of a multi-byte UTF-8 sequence equals an ASCII
  // quote, `$` or backslash. Variables still expand between double quotes and make the word risky,
  // while `*` does not. Setting `started_` at the closing quote makes `""` an empty word and not
  // nothing.
  bool double_quoted() {
    bool expanded = false;
    std::size_t j = i_ + 1;
    while (j < line_.size()) {
      const char c = line_[j];
      if (c == '"') {
        started_ = true;
        risky_ = risky_ || expanded;
        i_ = j + 1;
        return true;
      }
      if (c == '`') return false;
      if (c == '$' && j + 1 < line_.size()) {
        const char next = line_[j + 1];
        if (next == '(') return false;
        if (starts_expansion(next)) expanded = true;
        word_.push_back('$');
        ++j;
        continue;
      }
      if (c == '\\') {
        if (j + 1 >= line_.size()) return false;  // kept, and the quote never closes
        const Char escaped = char_at(line_, j + 1);
        word_.append(line_.substr(j + 1, escaped.size));
        j += 1 + escaped.size;
        continue;
      }
      word_.push_back(c);
      ++j;
    }
    return false;
  }

  void glob_character() {
    if (word_.empty() || word_.front() == '-') risky_ = true;
    append(line_.substr(i_, 1));
    ++i_;
  }

  // Each scan's answer holds for every later "[" before where it stopped,
  // so a line of many brackets is scanned once, not once per bracket.
  bool bracket_closes_in_word() {
    // In `[[[x]` the scan from the first `[` stops at the `]`, index 4, and the brackets at 1 and
    // 2 reuse its answer.
    if (bracket_scan_ != std::string_view::npos && i_ < bracket_scan_) return bracket_closes_;
    std::size_t j = i_ + 1;
    bracket_closes_ = false;
    while (j < line_.size()) {
      const Char c = char_at(line_, j);
      if (is_blank(c.value)) break;
      if (c.value == ']') {
        bracket_closes_ = true;
        break;
      }
      j += c.size;
    }
    bracket_scan_ = j;
    return bracket_closes_;
  }

  // Whether the text between this "{" and the next "}" (or the end) holds
  // "," or ".."; the last such mark before that "}" is found once.
  bool brace_expands() {
    // A stored `}` serves until `i_` reaches it. In `{a,{b}` the first `{` finds the `}` at 5 and
    // the last mark at 2. The second `{`, at 3, reuses both, and since 2 is not after 3 it does
    // not expand.
    if (brace_close_ == std::string_view::npos || i_ >= brace_close_) {
      const std::size_t close = line_.find('}', i_ + 1);
      brace_close_ = close == std::string_view::npos ? line_.size() : close;
      brace_last_mark_ = std::string_view::npos;
      for (std::size_t k = i_ + 1; k < brace_close_; ++k) {
        if (line_[k] == ',' || (line_[k] == '.' && k + 1 < brace_close_ && line_[k + 1] == '.')) {
          brace_last_mark_ = k;
        }
      }
    }
    return brace_last_mark_ != std::string_view::npos && brace_last_mark_ > i_;
  }

  bool open_brace() {
    if (!started_ && (!has(1) || next_is_blank_or_semicolon())) return false;  // a brace group
    // Expansion turns one word into several, so `{-a,-o}` could hand a program options that the
    // tables would not recognise. `{a}` has no mark and stays one word.
    if ((word_.empty() || word_.back() != '$') && brace_expands()) risky_ = true;
    append("{");
    ++i_;
    return true;
  }

  // Text joined to the `>` has to be a stream number: `2>/dev/null` passes and `a>/dev/null` is
  // refused. In `echo 2 >/dev/null` the blank has already finished `2` as an argument, so the
  // descriptor is empty. Clearing the word keeps a stream number out of the arguments.
  bool word_redirection() {
    std::string descriptor;
    if (started_) descriptor = std::move(word_);
    const bool was_risky = risky_;
    word_.clear();
    started_ = false;
    risky_ = false;
    if (was_risky || !(descriptor.empty() || descriptor == "1" || descriptor == "2")) return false;
    return redirection(descriptor);
  }

  // At the ">" of a redirection whose descriptor text is `descriptor`.
  bool redirection(std::string_view descriptor) {
    ++i_;
    if (peek(0) == '>') ++i_;  // the append form
    if (peek(0) == '|') return false;
    while (peek(0) == ' ') ++i_;
    const std::size_t start = i_;
    if (peek(0) == '&') ++i_;
    while (i_ < line_.size()) {
      const char c = line_[i_];
      if (c == '&' || c == ';' || c == '|') break;
      const Char ch = char_at(line_, i_);
      if (is_blank(ch.value)) break;
      i_ += ch.size;
    }
    const std::string_view target = line_.substr(start, i_ - start);
    // The target is compared as written, with its quotes, so `>"/dev/null"` is refused. An
    // accepted redirection adds no word: `ls 2>&1` yields just `ls`.
    if (target == "/dev/null") return true;
    if (target == "&1") return descriptor == "2";
    if (target == "&2") return descriptor.empty() || descriptor == "1";
    return false;
  }

  std::string_view line_;
  std::size_t i_ = 0;
  std::string word_;
  bool started_ = false;
  bool risky_ = false;
  SimpleCommand command_;
  // The index in `command_` of its first word that is not a leading keyword.
  std::size_t program_ = std::string::npos;
  std::vector<SimpleCommand> result_;
  std::size_t bracket_scan_ = std::string_view::npos;
  bool bracket_closes_ = false;
  std::size_t brace_close_ = std::string_view::npos;
  std::size_t brace_last_mark_ = std::string_view::npos;
};

// ---- argument tests ----

using Args = std::span<const std::string>;

bool has_word(Args args, std::string_view word) {
  return std::any_of(args.begin(), args.end(), [&](const std::string& a) { return a == word; });
}

bool has_any_word(Args args, std::initializer_list<std::string_view> words) {
  return std::any_of(words.begin(), words.end(),
                     [&](std::string_view w) { return has_word(args, w); });
}

// Looks inside joined short options, so `sort -uo out` is caught by the `o` in `-uo`. A value
// joined to an option is searched too; as the callers refuse on a match, that errs towards
// refusing.
bool has_short_letter(Args args, char letter) {
  return std::any_of(args.begin(), args.end(), [&](const std::string& a) {
    return a.size() > 1 && a[0] == '-' && a[1] != '-' && a.find(letter, 1) != std::string::npos;
  });
}

// Matches in both directions, because many programs accept shortened long options: `--outp=x` is
// cut to `outp`, a start of `output`, and `--output-directory` begins with the whole name. A bare
// `--` does not match.
bool has_long_option(Args args, std::string_view name) {
  return std::any_of(args.begin(), args.end(), [&](const std::string& a) {
    if (a.size() <= 2 || !a.starts_with("--")) return false;
    std::string_view option = std::string_view(a).substr(2);
    option = option.substr(0, option.find('='));
    if (option.empty()) return false;
    return name.starts_with(option) || option.starts_with(name);
  });
}

// An option in `value_options` takes the next word with it: in `uniq -f 1 in` the `1` is skipped
// and the count is 1. After `--` every remaining word counts, and a lone `-` counts as a file
// name.
std::size_t positional_count(Args args, std::initializer_list<std::string_view> value_options) {
  std::size_t count = 0;
  for (std::size_t k = 0; k < args.size(); ++k) {
    const std::string& a = args[k];
    if (a == "--") return count + (args.size() - k - 1);
    if (a.size() < 2) {
      ++count;
    } else if (a[0] == '-') {
      if (among(a, value_options)) ++k;
    } else {
      ++count;
    }
  }
  return count;
}

bool first_among(Args args, std::initializer_list<std::string_view> words) {
  return !args.empty() && among(args[0], words);
}

bool is_valid_name(std::string_view word) {
  if (word.empty()) return false;
  const auto c = static_cast<unsigned char>(word[0]);
  if (!(std::isalpha(c) || c == '_')) return false;
  return std::all_of(word.begin(), word.end(), [](char ch) {
    const auto u = static_cast<unsigned char>(ch);
    return (u < 0x80 && std::isalnum(u)) || ch == '_';
  });
}

// First walks past the options before the sub-command. `-C` takes a path and may carry `k` beyond
// the end, hence the test after the loop. An option not listed is refused, such as `-c`, which
// sets configuration that can name a program to run.
bool git_read_only(Args words) {
  std::size_t k = 0;
  while (k < words.size() && words[k].starts_with("-")) {
    const std::string& option = words[k];
    if (option == "-C") {
      k += 2;
    } else if (among(option, {"-P", "--help", "--version", "--no-pager", "--no-optional-locks"})) {
      ++k;
    } else {
      return false;
    }
  }
  if (k >= words.size()) return false;
  const std::string_view sub = words[k];
  const Args a = words.subspan(k + 1);
  for (const std::string& arg : a) {
    if (arg == "-o" || arg.starts_with("-O")) return false;
  }
  // Tested before the sub-command, since these options make even a reading one such as `diff`
  // write a file or start a program.
  if (has_long_option(a, "output") || has_long_option(a, "ext-diff") ||
      has_long_option(a, "open-files-in-pager")) {
    return false;
  }
  if (among(sub, {"log",          "var",          "blame",      "status",      "cherry",
                  "diff",         "show",         "help",       "ls-tree",     "version",
                  "shortlog",     "describe",     "rev-list",   "ls-files",    "cat-file",
                  "name-rev",     "show-ref",     "rev-parse",  "diff-tree",   "merge-base",
                  "check-attr",   "diff-index",   "range-diff", "whatchanged", "check-ignore",
                  "for-each-ref", "count-objects"})) {
    return true;
  }
  if (sub == "grep") return !has_short_letter(a, 'O');
  if (sub == "tag") {
    if (a.empty()) return true;
    return has_any_word(a, {"-l", "--list"}) &&
           !has_any_word(a,
                         {"-d", "--delete", "-a", "-s", "-f", "--force", "-m", "-F", "-e", "-u"});
  }
  if (sub == "config") {
    return has_any_word(a, {"--get", "--get-all", "--get-regexp", "--list", "-l"}) &&
           !has_any_word(a, {"--unset", "--unset-all", "--add", "--replace-all", "--edit", "-e",
                             "--rename-section", "--remove-section"});
  }
  // first_among() is false without arguments, which matters here: bare `git stash` puts the
  // working changes away.
  if (sub == "stash") return first_among(a, {"list", "show"});
  if (sub == "worktree") return first_among(a, {"list"});
  if (sub == "submodule") return first_among(a, {"status"});
  if (sub == "reflog") {
    return a.empty() || a[0] == "show" || (!a[0].empty() && a[0][0] == '-');
  }
  if (sub == "remote") return a.empty() || first_among(a, {"-v", "show", "get-url", "--verbose"});
  if (sub == "branch") {
    for (const std::string& arg : a) {
      if (among(arg,
                {"-d", "-D", "-m", "-M", "-c", "-C", "-u", "-f", "-t", "--move", "--copy",
                 "--force", "--track", "--delete", "--unset-upstream", "--edit-description"}) ||
          arg.starts_with("--set-upstream-to") || (arg.size() >= 3 && arg.starts_with("-u="))) {
        return false;
      }
    }
    const auto positional = std::count_if(
        a.begin(), a.end(), [](const std::string& arg) { return arg.empty() || arg[0] != '-'; });
    // Bare `git branch` lists, but `git branch topic` creates a branch, so a single name passes
    // only beside one of the options below.
    if (positional == 0) return true;
    if (positional == 1) {
      return has_any_word(a, {"-l", "--list", "-a", "--all", "-r", "--remotes", "--show-current",
                              "-v", "-vv", "--verbose"});
    }
    return false;
  }
  return false;
}

bool gh_read_only(Args a) {
  if (a.empty()) return false;
  if (a.size() >= 2 && a[0] == "auth" && a[1] == "status") {
    // Asked for, the status prints the token itself.
    return !has_any_word(a.subspan(2), {"-t", "--show-token"});
  }
  if (a.size() >= 2 && among(a[0], {"pr", "run", "repo", "gist", "issue", "release", "workflow"}) &&
      among(a[1], {"view", "list", "diff", "status", "checks"})) {
    return true;
  }
  if (a[0] == "api") {
    const Args rest = a.subspan(1);
    // A field turns the request from GET into POST by default, so field options are refused along
    // with an explicit method, even `-X GET`.
    return !(has_short_letter(rest, 'X') || has_short_letter(rest, 'f') ||
             has_short_letter(rest, 'F') || has_long_option(rest, "method") ||
             has_long_option(rest, "field") || has_long_option(rest, "raw-field") ||
             has_long_option(rest, "input"));
  }
  return false;
}

// The row of the program table, or nullopt for a program without one.
std::optional<bool> table_read_only(std::string_view w, Args a) {
  if (w == "ag") return !has_long_option(a, "pager");
  if (w == "cd") return a.size() <= 1;
  if (w == "rg") {
    // `--pre` names a program to run on the searched files. It is matched in full so that
    // `--pretty` still passes.
    return std::none_of(a.begin(), a.end(), [](const std::string& x) {
      return x == "--pre" || x.starts_with("--pre=");
    });
  }
  if (w == "fd") {
    return std::none_of(a.begin(), a.end(), [](const std::string& x) {
      return x == "-x" || x == "-X" || x.starts_with("--exec");
    });
  }
  if (w == "gh") return gh_read_only(a);
  if (w == "xxd") {
    const bool reverts =
        std::any_of(a.begin(), a.end(), [](const std::string& x) { return x.starts_with("-r"); });
    // A second file name is where `xxd` writes its output, so one positional word is the limit;
    // the same holds for `uniq` below.
    return !reverts && positional_count(a, {"-c", "-cols", "-g", "-groupsize", "-l", "-len", "-o",
                                            "-offset", "-s", "-seek", "-n", "-name"}) < 2;
  }
  if (w == "git") return git_read_only(a);
  if (among(w, {"npm", "bun", "pnpm", "yarn"})) return first_among(a, {"list", "ls", "why", "-v"});
  if (w == "sort") {
    return !has_short_letter(a, 'o') && !has_long_option(a, "output") &&
           !has_long_option(a, "compress-program");
  }
  if (w == "uniq") {
    return positional_count(
               a, {"-f", "-s", "-w", "--skip-fields", "--skip-chars", "--check-chars"}) < 2;
  }
  if (w == "tree") {
    return !has_short_letter(a, 'o') && !has_short_letter(a, 'R') && !has_long_option(a, "output");
  }
  if (w == "file") return !has_short_letter(a, 'C') && !has_long_option(a, "compile");
  if (w == "arch") return a.empty();
  if (w == "find") {
    return !has_any_word(a, {"-delete", "-exec", "-execdir", "-ok", "-okdir", "-fprint", "-fprint0",
                             "-fprintf", "-fls"});
  }
  if (w == "brew") {
    return first_among(a, {"ls", "list", "info", "deps", "config", "--prefix", "outdated"});
  }
  if (w == "lipo") {
    return has_any_word(a, {"-info", "-detailed_info", "-archs", "-verify_arch"}) &&
           !has_any_word(a, {"-create", "-output", "-thin", "-extract", "-remove", "-replace"});
  }
  if (w == "cargo") return first_among(a, {"-vV", "tree", "--list", "metadata"});
  if (w == "spctl") return has_any_word(a, {"--assess", "-a"});
  if (w == "sysctl") {
    // -p, --load and --system read settings files and apply them.
    return !has_word(a, "-w") &&
           std::none_of(a.begin(), a.end(),
                        [](const std::string& x) { return x.find('=') != std::string::npos; }) &&
           !has_short_letter(a, 'p') && !has_long_option(a, "load") &&
           !has_long_option(a, "system");
  }
  if (w == "docker") return first_among(a, {"ps", "logs", "info", "images", "inspect", "version"});
  if (w == "rustup") {
    if (first_among(a, {"-V", "show", "which"})) return true;
    return a.size() >= 2 && among(a[0], {"target", "toolchain", "component"}) && a[1] == "list";
  }
  if (w == "kubectl") return first_among(a, {"get", "logs", "version", "explain", "describe"});
  if (w == "codesign") {
    // `-v` verifies by itself, but beside `-s` it only makes signing print more, so a showing
    // option is not enough and the signing ones are ruled out as well.
    const bool shows = std::any_of(a.begin(), a.end(), [](const std::string& x) {
      return among(x, {"-d", "-v", "--verify", "--display"}) ||
             (x.size() >= 3 && x.starts_with("-dv"));
    });
    return shows && !has_any_word(a, {"-s", "--sign", "--remove-signature"});
  }
  if (w == "xcodebuild") return a.size() == 1 && a[0] == "-version";
  return std::nullopt;
}

// The long flags count for any program, but only as the sole argument. `make -h` passes, while
// `make -h all` goes on to the tables and is refused, as `make` has no row.
bool asks_for_help_or_version(std::string_view program, Args rest) {
  if (rest.size() != 1) return false;
  const std::string_view flag = rest[0];
  if (flag == "--help" || flag == "--version") return true;
  if (flag == "-h") return among(program, kShortHelpPrograms);
  if (flag == "-V") return among(program, kShortVersionPrograms);
  if (flag == "-version") return among(program, kDashVersionPrograms);
  return false;
}

}  // namespace

// `A=1` and `_x=` pass; `=1`, `1A=2` and `a+=1` do not.
bool is_env_assignment(std::string_view word) {
  const std::size_t equals = word.find('=');
  if (equals == std::string_view::npos || equals == 0) return false;
  const std::string_view name = word.substr(0, equals);
  if (name[0] >= '0' && name[0] <= '9') return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return (u < 0x80 && std::isalnum(u)) || c == '_';
  });
}

std::optional<std::vector<SimpleCommand>> split_shell_command(std::string_view line) {
  return Splitter(line).run();
}

// Takes words off the front until one decides: in `if ! grep -q x f` the `if` and `!` are dropped
// and `grep` gives the answer. Expects a single command as split_shell_command() makes it, so a
// `;` inside a word is plain text here.
bool is_read_only_invocation(const SimpleCommand& words) {
  Args rest(words);
  while (!rest.empty()) {
    const std::string_view w = rest[0];
    rest = rest.subspan(1);
    // A path such as `./ls` may be any program whatever its last part says, and an assignment can
    // change how the program after it behaves.
    if (w.find('/') != std::string_view::npos || is_env_assignment(w) || w.starts_with("-")) {
      return false;
    }
    if (asks_for_help_or_version(w, rest)) return true;
    // These words and the three below make up `kLeadingKeywords`. One added only here would count
    // as the program in finish_word(), and a `$` word after it would refuse the line.
    if (among(w, {"!", "if", "elif", "while", "until", "time"})) {
      if (rest.empty()) return false;
      continue;
    }
    if (among(w, {"do", "then", "else"})) {
      // A `do` followed by a newline is a command of its own that runs nothing.
      if (rest.empty()) return true;
      continue;
    }
    if (w == "fi" || w == "done") return rest.empty();
    if (w == "for") {
      if (rest.empty()) return false;
      if (rest.size() == 1) return is_valid_name(rest[0]);
      // The words after `in` are data and are not run, so they are not examined; the loop's body
      // arrives as separate commands.
      return is_valid_name(rest[0]) && rest[1] == "in";
    }
    if (among(w, kAlwaysReadOnly)) return true;
    if (auto row = table_read_only(w, rest)) return *row;
    return false;
  }
  return false;
}

bool is_read_only_command(std::string_view line) {
  auto commands = split_shell_command(line);
  if (!commands) return false;
  return std::all_of(commands->begin(), commands->end(), is_read_only_invocation);
}

}  // namespace quorvel::permissions
