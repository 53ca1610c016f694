// Proving an update archive: its minisign signature against the configured
// public key, then, from the authenticated trusted comment, the version it
// was signed for against the version the feed announced.
//
// Both texts are base64 of minisign files: the key file (comment line, key
// line) and the ".sig" file (comment, signature, trusted comment, global
// signature). "Ed" signatures cover the archive, "ED" ones its BLAKE2b-512
// digest.
//
// Threads: pure; any thread. Nothing is logged or written.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace quorvel::updater {

struct SignatureCheck {
  std::string_view pubkey;             // base64 of the key file
  std::string_view signature;          // base64 of the .sig file
  std::string_view announced_version;  // canonical text
  bool require_signed_version = false;
};

Result<void> verify_minisign(const SignatureCheck& check, std::string_view archive);

// Standard base64 with its padding; failures carry the decoder's sentences
// ("Invalid symbol {}, offset {}." ...).
Result<std::string> decode_base64(std::string_view text);

}  // namespace quorvel::updater
