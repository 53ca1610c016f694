// One command of the interface: its name, whether it runs at once or as a
// task, its argument list and its handler.
//
// `make_command(name, kind, body, readers...)` builds the handler from a body
// and the argument readers of arguments.h. The handler reads the arguments in
// list order (the first failure is the reply and the body does not run),
// calls `body(values...)`, and answers once:
//   - a value is written once as the reply: a `Json` or a `JsonText` as it stands, nothing
//     (`Result<void>`) as null, a type with its own `to_json(value)` through
//     that, any other type with its json_codec writer, so a record goes
//     straight from its fields to the reply text;
//   - an error is logged at WARN with the command's name and every cause,
//     and the page is answered with its outermost sentence, or, for a
//     command built with `ErrorText::kWithCauses`, with the sentence followed
//     by each of its causes, each after ": ".
// A synchronous command does all of that before the handler returns, on the
// calling thread; an asynchronous one moves the call into a task on
// `call.app->spawn` and returns at once. A body that throws is answered "An
// internal error stopped {command}." and the fault is logged, so the page
// never waits for a reply that cannot come.
//
// A body of an asynchronous command may block; a synchronous one must not,
// since it runs on the thread of the event loop. A `Command` is immutable once
// built and its handler may be called from any thread.
#pragma once

#include <concepts>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/json_codec.h"
#include "base/result.h"
#include "platform/command/arguments.h"
#include "platform/shell/shell.h"

namespace quorvel::command {

enum class CommandKind { kSynchronous, kAsynchronous };

// What the page is shown of a body's error; the log always gets all of it.
enum class ErrorText {
  kOutermost,   // the outermost sentence alone
  kWithCauses,  // the sentence, then each cause after ": "
};

// How a command runs and answers. A `CommandKind` alone converts to it.
struct CommandStyle {
  constexpr CommandStyle(CommandKind kind, ErrorText error_text = ErrorText::kOutermost)
      : kind(kind), error_text(error_text) {}
  CommandKind kind;
  ErrorText error_text;
};

// A reply an area wrote as JSON text itself (a long answer streamed from a
// file, say), answered as it stands instead of being parsed and written again.
struct JsonText {
  std::string text;
};

struct Command {
  std::string_view name;  // a literal: the table keeps views of it
  CommandKind kind = CommandKind::kAsynchronous;
  std::vector<ArgumentInfo> arguments;
  std::function<void(shell::CommandCall&&)> handler;
};

namespace detail {

// Logs a body's error and answers the call with the text its style shows.
void reply_error(shell::Reply& reply, std::string_view command, ErrorText error_text,
                 const Error& error);
// Logs a fault that escaped a body and answers the call.
void reply_fault(shell::Reply& reply, std::string_view command, std::string_view what);

// The value a body's result holds: T of Result<T>, or the result itself.
template <typename R>
struct BodyValue {
  using Type = R;
};
template <typename T>
struct BodyValue<Result<T>> {
  using Type = T;
};

// A type whose own `Json to_json(const T&)` (found by argument-dependent
// lookup) gives its interface form.
template <typename T>
concept HasJsonForm = requires(const T& value) {
  { to_json(value) } -> std::convertible_to<Json>;
};

// Writes a value as the reply text. Invalid UTF-8 becomes U+FFFD instead of
// a failure to reply.
template <typename T>
void reply_value(shell::Reply& reply, const T& value) {
  if constexpr (std::is_same_v<T, Json>) {
    reply.ok_json_text(shell::to_json_text(value));
  } else if constexpr (HasJsonForm<T>) {
    reply.ok_json_text(shell::to_json_text(to_json(value)));
  } else {
    reply.ok_json_text(json::write(value));
  }
}

// A long text moves into the reply instead of being copied.
inline void reply_value(shell::Reply& reply, JsonText&& value) {
  reply.ok_json_text(std::move(value.text));
}
inline void reply_value(shell::Reply& reply, const JsonText& value) {
  reply.ok_json_text(value.text);
}

template <typename R>
void reply_with(shell::Reply& reply, std::string_view command, ErrorText error_text, R&& result) {
  using Value = typename BodyValue<std::remove_cvref_t<R>>::Type;
  if constexpr (std::is_same_v<std::remove_cvref_t<R>, Result<Value>>) {
    if (!result) return reply_error(reply, command, error_text, result.error());
    if constexpr (std::is_void_v<Value>) {
      reply.ok_json_text("null");
    } else {
      reply_value(reply, std::move(*result));
    }
  } else {
    reply_value(reply, std::forward<R>(result));
  }
}

template <typename Body, typename... Readers>
struct CommandRunner {
  std::string_view name;
  ErrorText error_text;
  Body body;
  std::tuple<Readers...> readers;

  // Reads the arguments and runs the body; answers `reply` exactly once.
  void run(shell::Payload& payload, shell::App* app, const shell::WebView* webview,
           shell::Reply& reply, const shell::CallHeaders* headers = nullptr) const noexcept {
    try {
      CallArguments call{name, payload, app, webview, headers};
      read_and_call(call, reply, std::index_sequence_for<Readers...>{});
    } catch (const std::exception& fault) {
      reply_fault(reply, name, fault.what());
    } catch (...) {
      reply_fault(reply, name, "an exception that is not a std::exception");
    }
  }

 private:
  template <std::size_t... I>
  void read_and_call(CallArguments& call, shell::Reply& reply, std::index_sequence<I...>) const {
    std::tuple<std::optional<typename Readers::Value>...> values;
    std::optional<Error> failure;
    // A comma fold runs the readers left to right; after a failure the rest are skipped.
    ((failure ? void() : read_one(std::get<I>(readers), call, std::get<I>(values), failure)), ...);
    // A reading failure is the caller's: answered, not logged.
    if (failure) return reply.error(failure->text());
    reply_with(reply, name, error_text, body(std::move(*std::get<I>(values))...));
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
Command make_command(std::string_view name, CommandStyle style, Body body, Readers... readers) {
  using Runner = detail::CommandRunner<Body, Readers...>;
  const CommandKind kind = style.kind;
  Command command{name, kind, {readers.info()...}, {}};
  // Shared with every task of the command, so a task still running at exit
  // never outlives what it reads.
  auto runner = std::make_shared<const Runner>(
      Runner{name, style.error_text, std::move(body), {std::move(readers)...}});
  if (kind == CommandKind::kSynchronous) {
    command.handler = [runner](shell::CommandCall&& call) {
      runner->run(call.payload, call.app, &call.webview, call.reply, &call.headers);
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
        runner->run(call.payload, call.app, &call.webview, call.reply, &call.headers);
      });
    }
  };
  return command;
}

}  // namespace quorvel::command
