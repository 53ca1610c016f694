/*
 * Passes terminal output along while holding back each escape sequence until its last byte decides
 * its fate. filter steps through three modes, for plain text, after an escape and inside a bracket
 * sequence, and collects the undecided bytes in held_. end_sequence then either answers and drops
 * the finished sequence or appends it to the output, and returns to plain text.
 */
#include "terminal/da_filter.h"

namespace quorvel::terminal {
namespace {

constexpr char kEscape = '\x1b';

bool is_final_byte(char byte) { return byte >= 0x40 && byte <= 0x7e; }

bool is_digit(char byte) { return byte >= '0' && byte <= '9'; }

}  // namespace

void DeviceAttributeFilter::filter(std::string_view read, std::string& output,
                                   std::vector<std::string>& replies) {
  const std::size_t start = output.size();
  // The shortcut needs normal mode even after output was forwarded: bytes still in held_ from an
  // earlier read must go out before this one.
  if (mode_ == Mode::kNormal && (forwarded_ || read.find(kEscape) == std::string_view::npos)) {
    output.append(read);
  } else {
    std::size_t at = 0;
    while (at < read.size()) {
      if (mode_ == Mode::kNormal) {
        // Plain text up to the next escape goes on in one piece.
        std::size_t escape = read.find(kEscape, at);
        std::size_t end = escape == std::string_view::npos ? read.size() : escape;
        output.append(read.substr(at, end - at));
        at = end;
        if (at == read.size()) break;
        held_.assign(1, kEscape);
        mode_ = Mode::kAfterEscape;
        ++at;
        continue;
      }
      char byte = read[at++];
      if (mode_ == Mode::kAfterEscape) {
        // The first of two escapes can't start a sequence, so it is passed on and the second is
        // held. That byte counts as output, so a query right behind it is no longer answered.
        if (byte == kEscape) {
          output.append(held_);
          held_.assign(1, kEscape);
        } else if (byte == '[') {
          held_.push_back(byte);
          mode_ = Mode::kInSequence;
        } else {
          output.append(held_);
          output.push_back(byte);
          held_.clear();
          mode_ = Mode::kNormal;
        }
        continue;
      }
      held_.push_back(byte);
      if (is_final_byte(byte)) {
        // Text earlier in the same read already counts as output, although forwarded_ is updated
        // only at the end: in "hi" followed by ESC "[c" the query passes through.
        end_sequence(output, replies, !forwarded_ && output.size() == start);
      } else if (held_.size() >= kMaxHeldSequence) {
        // An unfinished sequence is given up at 256 bytes, which bounds held_; whatever follows is
        // read as plain text.
        output.append(held_);
        held_.clear();
        mode_ = Mode::kNormal;
      }
    }
  }
  if (output.size() > start) forwarded_ = true;
}

void DeviceAttributeFilter::end_sequence(std::string& output, std::vector<std::string>& replies,
                                         bool fresh) {
  // held_ is ESC "[" parameters final.
  std::string_view parameters(held_.data() + 2, held_.size() - 3);
  const char final_byte = held_.back();
  bool dropped = false;
  // ESC "[0c" gets the primary reply and ESC "[>0c" the secondary one, while ESC "[=c" is dropped
  // without a reply. A "?" or ";" marks other forms, such as ESC "[?1;2c", which pass unchanged.
  if (fresh && final_byte == 'c' && parameters.find_first_of("?;") == std::string_view::npos) {
    const char first = parameters.empty() ? '\0' : parameters.front();
    if (first == '\0' || is_digit(first)) {
      replies.emplace_back(kPrimaryAttributesReply);
      dropped = true;
    } else if (first == '>') {
      replies.emplace_back(kSecondaryAttributesReply);
      dropped = true;
    } else if (first == '=') {
      dropped = true;
    }
  } else if (fresh && !answered_ && held_ == "\x1b[6n") {
    replies.emplace_back(kCursorPositionReply);
    // The cursor query is answered once per filter; a second one is passed on and, being output,
    // ends the answering of later queries too.
    answered_ = true;
    dropped = true;
  }
  if (!dropped) output.append(held_);
  held_.clear();
  mode_ = Mode::kNormal;
}

}  // namespace quorvel::terminal
