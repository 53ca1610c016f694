// Where the process's model catalogue (`process_model_catalogue`) takes the
// providers its probe and its window cap are given: the custom providers of
// "providers.json" until the application hands on its own source, the
// custom providers with the connected workspace's gateway merged in.
//
// Threads: any; the source is called outside the lock that guards it.
#pragma once

#include <functional>

#include "settings/providers.h"

namespace quorvel::harness {

// From now on the catalogue's providers come from `providers`; an empty
// function restores "providers.json" alone.
void set_catalogue_providers(std::function<settings::ProvidersMap()> providers);

}  // namespace quorvel::harness
