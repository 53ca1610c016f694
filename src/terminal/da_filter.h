// The terminal's device-attribute filter. A shell and its start-up files ask
// the terminal who it is (ESC "[c", ESC "[>c", ESC "[=c") and where the
// cursor is (ESC "[6n") before anything is shown; the interface is not
// running yet to answer, so those first queries are answered here and kept
// from the interface. Once some output has been passed on, every sequence
// passes unchanged, so a program's own queries reach the interface.
//
// The filter keeps its state from one read to the next, so a sequence split
// across two reads is still recognised. Not shared between threads: one
// terminal's reader owns it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quorvel::terminal {

inline constexpr std::string_view kPrimaryAttributesReply = "\x1b[?1;2c";
inline constexpr std::string_view kSecondaryAttributesReply = "\x1b[>0;276;0c";
inline constexpr std::string_view kCursorPositionReply = "\x1b[1;1R";
inline constexpr std::size_t kMaxHeldSequence = 256;

class DeviceAttributeFilter {
 public:
  DeviceAttributeFilter() { held_.reserve(16); }

  // Filters one read: the bytes to pass on are appended to `output`, the
  // replies to write into the terminal to `replies`.
  void filter(std::string_view read, std::string& output, std::vector<std::string>& replies);

  // True once some output byte has been passed on: from then on nothing is
  // removed and a read is passed on whole.
  bool passing_through() const { return forwarded_ && mode_ == Mode::kNormal; }

 private:
  enum class Mode { kNormal, kAfterEscape, kInSequence };

  void end_sequence(std::string& output, std::vector<std::string>& replies, bool fresh);

  Mode mode_ = Mode::kNormal;
  std::string held_;
  bool forwarded_ = false;
  bool answered_ = false;
};

}  // namespace quorvel::terminal
