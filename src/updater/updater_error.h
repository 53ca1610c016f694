// The updater's failures: one sentence per kind, built here and nowhere
// else, so that every operation (building, checking, downloading, verifying,
// installing) reports the same texts. Wrapped failures (files, JSON, URLs,
// the HTTPS client) keep their own text.
//
// Threads: pure functions; any thread.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace quorvel::updater {

inline constexpr std::string_view kUpdaterLogTarget = "qib_lib::updater";

inline constexpr std::string_view kNoEndpointsText = "Updater does not have any endpoints set.";
inline constexpr std::string_view kNoValidReleaseText =
    "Could not fetch a valid release JSON from the remote";
inline constexpr std::string_view kInsecureEndpointText =
    "The configured updater endpoint must use a secure protocol like `https`.";
inline constexpr std::string_view kUnsignedVersionText =
    "The update signature does not specify the version it was signed for, which "
    "`requireSignedVersion` requires. Re-sign and re-publish this release, or disable "
    "`requireSignedVersion`.";

// The four reasons of the signature reader.
inline constexpr std::string_view kInvalidEncodingText = "Invalid encoding in minisign data";
inline constexpr std::string_view kVerificationFailedText = "The signature verification failed";
inline constexpr std::string_view kOtherKeyText =
    "The signature was created with a different key than the one provided";
inline constexpr std::string_view kUnsupportedAlgorithmText =
    "This signature algorithm is not supported by this implementation";

// "Quorvel could not reach the update server {host}. …": the check never
// reached it (no name, no connection).
std::string unreachable_feed_text(std::string_view host);
Error platform_missing_error(std::string_view key);
Error no_fallback_platform_error(const std::vector<std::string>& keys);
// "`{message}`".
Error transfer_failed_error(std::string_view message);
Error signature_not_utf8_error(std::string_view base64_text);
Error signed_version_mismatch_error(std::string_view signed_version,
                                    std::string_view announced_version);
Error missing_field_error(std::string_view field);
Error duplicate_field_error(std::string_view field);
// The JSON reader's "invalid type: {what was found}, expected {expected}".
Error invalid_type_error(const nlohmann::ordered_json& value, std::string_view expected);
Error invalid_type_error(const nlohmann::json& value, std::string_view expected);

}  // namespace quorvel::updater
