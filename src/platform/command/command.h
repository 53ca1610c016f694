// One command of the interface: its name, whether it runs at once or as a
// task, its argument list and its handler.
//
// `make_command(name, kind, body, readers...)` builds the handler from a body
// and the argument readers of arguments.h. The handler reads the arguments in
// list order (the first failure is the reply and the body does not run),
// calls `body(values...)`, and replies with the body's JSON or its error
// sentence, unchanged. A synchronous command does all of that before the
// handler returns, on the calling thread; an asynchronous one moves the call
// into a task on `call.app->spawn` and returns at once. A body that throws is
// answered "An internal error stopped {command}." and the fault is logged, so
// the page never waits for a reply that cannot come.
//
// A body of an asynchronous command may block; a synchronous one must not,
// since it runs on the thread of the event loop. A `Command` is immutable once
// built and its handler may be called from any thread.
#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/result.h"
#include "platform/command/arguments.h"
#include "platform/shell/shell.h"

namespace quorvel::command {

enum class CommandKind { kSynchronous, kAsynchronous };

struct Command {
  std::string_view name;  // a literal: the table keeps views of it
  CommandKind kind = CommandKind::kAsynchronous;
  std::vector<ArgumentInfo> arguments;
  std::function<void(shell::CommandCall&&)> handler;
};

// Where faults that escape command bodies are recorded besides the log (the
// panic log, once the application installs it). Called on the faulting
// thread, inside the catch, so std::current_exception() is the fault.
using FaultRecorder = void (*)(std::exception_ptr fault);
void set_fault_recorder(FaultRecorder recorder);

namespace detail {

// Writes the reply of a finished body. Invalid UTF-8 in the result becomes
// U+FFFD instead of a failure to reply.
void reply_with(shell::Reply& reply, Result<Json> result);
// Logs a fault that escaped a body and answers the call.
void reply_fault(shell::Reply& reply, std::string_view command, std::string_view what);

template <typename Body, typename... Readers>
struct CommandRunner {
  std::string_view name;
  Body body;
  std::tuple<Readers...> readers;

  // Reads the arguments and runs the body; answers `reply` exactly once.
  void run(shell::Payload& payload, shell::App* app, const shell::WebView* webview,
           shell::Reply& reply) const noexcept {
    try {
      CallArguments call{name, payload, app, webview};
      reply_with(reply, read_and_call(call, std::index_sequence_for<Readers...>{}));
    } catch (const std::exception& fault) {
      reply_fault(reply, name, fault.what());
    } catch (...) {
      reply_fault(reply, name, "an exception that is not a std::exception");
    }
  }

 private:
  template <std::size_t... I>
  Result<Json> read_and_call(CallArguments& call, std::index_sequence<I...>) const {
    std::tuple<std::optional<typename Readers::Value>...> values;
    std::optional<Error> failure;
    // A comma fold runs the readers left to right; after a failure the rest are skipped.
    ((failure ? void() : read_one(std::get<I>(readers), call, std::get<I>(values), failure)), ...);
    if (failure) return fail(std::move(*failure));
    return body(std::move(*std::get<I>(values))...);
  }

  template <typename Reader, typename Slot>
  static void read_one(const Reader& reader, CallArguments& call, Slot& slot,
                       std::optional<Error>& failure) {
    auto value = reader.read(call);
    if (value) {
      slot.emplace(std::move(*value));
    } else {
      failure.emplace(std::move(value.error()));
    }
  }
};

}  // namespace detail

template <typename Body, typename... Readers>
Command make_command(std::string_view name, CommandKind kind, Body body, Readers... readers) {
  using Runner = detail::CommandRunner<Body, Readers...>;
  Command command{name, kind, {readers.info()...}, {}};
  // Shared with every task of the command, so a task still running at exit
  // never outlives what it reads.
  auto runner =
      std::make_shared<const Runner>(Runner{name, std::move(body), {std::move(readers)...}});
  if (kind == CommandKind::kSynchronous) {
    command.handler = [runner](shell::CommandCall&& call) {
      runner->run(call.payload, call.app, &call.webview, call.reply);
    };
    return command;
  }
  command.handler = [runner](shell::CommandCall&& call) {
    shell::App* app = call.app;
    if (app == nullptr) {
      detail::reply_fault(call.reply, runner->name, "no application to run the task on");
      return;
    }
    if constexpr (sizeof...(Readers) == 0) {
      // Nothing is read from the call: only the reply goes into the task.
      app->spawn([runner, reply = std::move(call.reply)]() mutable {
        shell::Payload nothing;
        runner->run(nothing, nullptr, nullptr, reply);
      });
    } else {
      app->spawn([runner, call = std::move(call)]() mutable {
        runner->run(call.payload, call.app, &call.webview, call.reply);
      });
    }
  };
  return command;
}

}  // namespace quorvel::command
