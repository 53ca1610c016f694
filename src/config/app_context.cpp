/*
 * Builds the application context on a dedicated thread with an explicit stack size and moves it
 * back to the caller. A shared slot carries the build function in and either the context or a
 * fault text out; the join orders these accesses, so no lock is needed. Failures end the process
 * instead of returning.
 */
#include "config/app_context.h"

#include <fmt/format.h>
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "base/result.h"

namespace quorvel::config {

namespace {

// Shared by the start-up thread and the build thread; the build thread
// writes it before it ends, start-up reads it only after the join.
struct ResultSlot {
  std::function<AppContext()> build;
  std::optional<AppContext> context;
  std::optional<std::string> panic;
};

[[noreturn]] void fatal(std::string_view line) {
  fmt::print(stderr, "{}\n", line);
  // std::_Exit runs no exit handlers and may leave streams unflushed, so the line is flushed
  // first.
  std::fflush(stderr);
  std::_Exit(101);
}

void* build_thread_main(void* argument) {
  // Takes over the heap-allocated shared_ptr passed through the void pointer and frees it when the
  // thread function ends.
  std::unique_ptr<std::shared_ptr<ResultSlot>> handle(
      static_cast<std::shared_ptr<ResultSlot>*>(argument));
  std::shared_ptr<ResultSlot> slot = *handle;
  pthread_setname_np(pthread_self(), std::string(kContextThreadName).c_str());
  // An exception leaving a thread function would terminate the program, so it is kept as text for
  // the joining thread. An empty build function also ends up here, as std::bad_function_call.
  try {
    slot->context.emplace(slot->build());
  } catch (const std::exception& fault) {
    slot->panic = fault.what();
  } catch (...) {
    slot->panic = "an unknown fault";
  }
  return nullptr;
}

}  // namespace

AppContext create_app_context(const AssetTable& assets) {
  AppContext context{built_in_config(), package_info(), default_window_icon(), &assets,
                     Authority::for_main_window()};
  return context;
}

AppContext build_context_on_thread(std::function<AppContext()> build) {
  auto slot = std::make_shared<ResultSlot>();
  slot->build = std::move(build);

  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  int status = pthread_attr_setstacksize(&attributes, kContextThreadStackBytes);
  pthread_t thread{};
  auto* handle = new std::shared_ptr<ResultSlot>(slot);
  if (status == 0) status = pthread_create(&thread, &attributes, build_thread_main, handle);
  pthread_attr_destroy(&attributes);
  if (status != 0) {
    // No thread started, so ownership of the handle never passed on.
    delete handle;
    fatal(fmt::format("{}: {}", kThreadCreateFailed, Error::from_errno(status).text()));
  }
  if (int joined = pthread_join(thread, nullptr); joined != 0) {
    fatal(fmt::format(fmt::runtime(kThreadJoinFailed), Error::from_errno(joined).text()));
  }
  // Must precede the dereference below, since after a fault the context is empty.
  if (slot->panic) fatal(fmt::format(fmt::runtime(kContextPanicked), *slot->panic));
  return std::move(*slot->context);
}

AppContext build_context_on_thread() {
  return build_context_on_thread([] { return create_app_context(embedded_assets()); });
}

}  // namespace quorvel::config
