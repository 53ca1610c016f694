// The process entry: the entry runtime, then the application on the main thread.
#include <cstdio>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "app/launcher/run_app.h"
#include "base/allocator.h"
#include "platform/runtime/runtime.h"

int main(int argc, char** argv) {
  quorvel::bound_allocator_arenas();
  std::vector<std::string> arguments(argv, argv + argc);
  std::unique_ptr<quorvel::runtime::Runtime> entry_runtime;
  try {
    entry_runtime = std::make_unique<quorvel::runtime::Runtime>();
  } catch (const std::system_error&) {
    std::fputs("Failed building the Runtime\n", stderr);
    return 101;
  }
  return quorvel::app::run_app(*entry_runtime, std::move(arguments));
}
