// The most the settings commands store: the length of each text and of each
// list they write into "settings.json" and "providers.json". Chosen so that
// the largest file they allow, every text at its limit and written with the
// widest escapes, stays below the size the files' reader accepts
// (`kStateFileSizeCap`); the writers check that size as well, so no change
// leaves a file its own reader refuses.
#pragma once

#include "platform/arguments/argument_values.h"

namespace quorvel::settings {

using command::arg::ListLimit;
using command::arg::TextLimit;

// "hiddenProviders" of "settings.json".
inline constexpr TextLimit kProviderNameLimit{"A provider name", 256};
inline constexpr ListLimit kHiddenProvidersLimit{"The list of hidden providers", 256};

// "providers.json".
inline constexpr ListLimit kProvidersLimit{"The list of custom providers", 64};
inline constexpr TextLimit kBaseUrlLimit{"A base URL", 2048};
inline constexpr TextLimit kApiKeyLimit{"An API key", 8192};
inline constexpr ListLimit kProviderModelsLimit{"A provider's list of models", 256};
inline constexpr TextLimit kModelIdLimit{"A model id", 256};
inline constexpr TextLimit kModelNameLimit{"A model name", 256};
inline constexpr ListLimit kModelEffortsLimit{"A model's list of thinking levels", 16};

// "intake" and "transcription" of "settings.json".
inline constexpr TextLimit kAccountIdLimit{"An account id", 256};
inline constexpr TextLimit kDeviceNameLimit{"A device name", 1024};

}  // namespace quorvel::settings
