/*
 * Routes commands from pages to their handlers, events to listeners and pages, and tasks to
 * workers or the main thread. A command enters through invoke, which refuses foreign pages and
 * then calls the program's handler or the plugin chain. Its answer goes through a state shared by
 * the Reply and the fault handling, so a body that throws or forgets to reply still gets one
 * answer out. Shared lists sit behind locks and are mostly copied out before use, so that
 * callbacks can call back into App. The main queue needs the platform loop to call
 * drain_main_queue after each wake.
 */
#include "platform/shell/shell.h"

#include <fmt/format.h>

#include <cstdlib>
#include <exception>
#include <utility>
#include <vector>

#include "base/log.h"
#include "base/log_targets.h"
#include "base/panic_log.h"

namespace quorvel::shell {
namespace {

// The command call whose handler or task is running on this thread, so that a
// fault there can still answer it.
thread_local std::weak_ptr<Reply::State> t_current_call;

// Marks a call as current on this thread for one scope and puts the earlier one back at the end,
// so scopes may nest. App::spawn reads the mark to tie a new task to its call. The pointer is
// weak, so the mark alone does not keep a finished call alive.
class CurrentCall {
 public:
  // The old value is moved into previous_ before the body overwrites it; a nested scope depends on
  // that order.
  explicit CurrentCall(std::weak_ptr<Reply::State> call) : previous_(std::move(t_current_call)) {
    t_current_call = std::move(call);
  }
  ~CurrentCall() { t_current_call = std::move(previous_); }
  CurrentCall(const CurrentCall&) = delete;
  CurrentCall& operator=(const CurrentCall&) = delete;

 private:
  std::weak_ptr<Reply::State> previous_;
};

}  // namespace

std::string not_allowed_text(std::string_view name) {
  return fmt::format("Command {} not allowed by ACL", name);
}

// The part of a Reply that can be shared: the Reply owns it, while invoke, answer_plugin and tasks
// hold further pointers to answer after a fault. The command name stays empty for a Reply made
// from a sink alone.
struct Reply::State {
  // The sink moves out whole or not at all (moving a std::function never
  // throws), so a poisoned one is used as it stands: a sink still there has
  // never been called, and answering it keeps the one answer.
  Poisonable<Sink> sink;
  std::string command;

  // Swaps the sink for null under the lock, so of two threads answering at once only one gets it.
  // The lock ends with this statement, and the sink then runs unlocked.
  Sink take() { return std::exchange(*sink.lock(), nullptr); }
  void answer(ReplyValue value) {
    if (auto taken = take()) taken(std::move(value));
  }
};

namespace {

// Answers a call whose body faulted, and records the fault.
void report_fault(const std::weak_ptr<Reply::State>& call, std::string_view what) {
  // The state may be gone if the call ended before its task did. The fault is then still logged
  // and recorded, but there is nobody to answer.
  auto state = call.lock();
  std::string command = state ? state->command : std::string();
  log::error(log::kAppLogTarget, "[panic] {} faulted: {}",
             command.empty() ? std::string("a shell task") : fmt::format("command {}", command),
             what);
  // Called inside the catch: the fault is the current exception.
  record_fault(std::current_exception());
  if (state) state->answer(ReplyValue{false, internal_error_text(command)});
}

// Runs a task so that no exception reaches the worker or the main loop, where one faulting task
// would otherwise stop the others.
void run_guarded(std::move_only_function<void()>& task, const std::weak_ptr<Reply::State>& call) {
  try {
    task();
  } catch (const std::exception& e) {
    report_fault(call, e.what());
  } catch (...) {
    report_fault(call, "an exception of unknown type");
  }
}

}  // namespace

std::string internal_error_text(std::string_view command) {
  return fmt::format("An internal error stopped {}.", command);
}

std::string to_json_text(const Json& value) {
  // -1 keeps the text on one line and false leaves non-ASCII characters as they are. The replace
  // handler puts U+FFFD for invalid UTF-8, where the default would throw.
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Reply::Reply(Sink sink) : Reply(std::string(), std::move(sink)) {}

Reply::Reply(std::string command, Sink sink) : state_(std::make_shared<State>()) {
  *state_->sink.lock() = std::move(sink);
  state_->command = std::move(command);
}

// Moving empties the other state, so only the new owner can answer and the old one's destructor
// does nothing.
Reply::Reply(Reply&& other) noexcept : state_(std::move(other.state_)) {}

Reply& Reply::operator=(Reply&& other) noexcept {
  if (this != &other) {
    // A reply that is assigned over may still be pending. It is answered first, since its caller
    // would otherwise wait for good.
    drop_unanswered();
    state_ = std::move(other.state_);
  }
  return *this;
}

Reply::~Reply() { drop_unanswered(); }

// Gives a Reply that ends without an answer an error in its place. If the state has already been
// answered elsewhere, for example by report_fault, the sink is gone and this changes nothing.
void Reply::drop_unanswered() {
  if (!state_) return;
  // Dropped while an exception unwinds: the body faulted.
  if (std::uncaught_exceptions() > 0) {
    state_->answer(ReplyValue{false, internal_error_text(state_->command)});
  } else {
    state_->answer(ReplyValue{false, std::string(kNoReplyError)});
  }
  state_.reset();
}

void Reply::ok_json_text(std::string json_text) {
  if (!state_) return;
  state_->answer(ReplyValue{true, std::move(json_text)});
  // Letting go of the state makes a second ok or error on this Reply return at once.
  state_.reset();
}

void Reply::ok(const Json& value) { ok_json_text(to_json_text(value)); }

void Reply::error(std::string text) {
  if (!state_) return;
  state_->answer(ReplyValue{false, std::move(text)});
  state_.reset();
}

bool Reply::pending() const {
  if (!state_) return false;
  // The state can be present with its sink already taken, when a fault was answered through
  // another pointer, so both are checked.
  return static_cast<bool>(*state_->sink.lock());
}

// Lets go without answering. The answer is left to another holder of the state, such as invoke,
// which replies "not found" when the handler returns false.
void Reply::release() { state_.reset(); }

App::App(ShellSettings settings) : settings_(std::move(settings)) { claim_main_thread(); }

App::~App() { join_workers(); }

void App::manage_erased(std::type_index type, std::string_view name, std::shared_ptr<void> value) {
  auto states = states_.lock();
  // A type can be managed once. The second attempt leaves the first value in place and ends the
  // process; the log is flushed first because abort runs no cleanup.
  if (!states->emplace(type, std::move(value)).second) {
    log::error(log::kAppLogTarget, "state for type '{}' is already being managed", name);
    log::flush();
    fmt::print(stderr, "state for type '{}' is already being managed\n", name);
    std::abort();
  }
}

std::shared_ptr<void> App::find_erased(std::type_index type) const {
  auto states = states_.lock();
  auto it = states->find(type);
  return it == states->end() ? nullptr : it->second;
}

void App::missing_state(std::string_view name) {
  log::error(log::kAppLogTarget, "state not managed for type '{}'", name);
  log::flush();
  fmt::print(stderr, "state not managed for type '{}'\n", name);
  std::abort();
}

std::uint64_t App::listen(std::string event, std::function<void(const Json&)> listener) {
  auto listeners = listeners_.lock();
  std::uint64_t id = listeners->next++;
  listeners->by_event.emplace(std::move(event), std::make_pair(id, std::move(listener)));
  return id;
}

// The map is keyed by event, so finding an id means a scan. An unknown id does nothing. The loop
// returns right after erasing, because the iterator is no longer valid.
void App::unlisten(std::uint64_t id) {
  auto listeners = listeners_.lock();
  auto& by_event = listeners->by_event;
  for (auto it = by_event.begin(); it != by_event.end(); ++it) {
    if (it->second.first == id) {
      by_event.erase(it);
      return;
    }
  }
}

namespace {
Result<void> check_event_name(std::string_view event) {
  if (is_valid_event_name(event)) return ok();
  return fail(
      fmt::format("Event name `{}` is not valid: only letters, digits, \"-\", \"/\", \":\" and "
                  "\"_\" are allowed.",
                  event));
}
}  // namespace

// Returns copies so that the caller can run them without the lock. A listener removed after the
// copy may therefore still receive the event in progress.
std::vector<std::function<void(const Json&)>> App::listeners_of(std::string_view event) {
  std::vector<std::function<void(const Json&)>> targets;
  auto listeners = listeners_.lock();
  auto [begin, end] = listeners->by_event.equal_range(event);
  for (auto it = begin; it != end; ++it) targets.push_back(it->second.second);
  return targets;
}

Result<void> App::emit_internal(std::string_view event, const Json& payload) {
  QV_TRY_VOID(check_event_name(event));
  // Called without the lock, so a listener may listen or unlisten.
  for (auto& target : listeners_of(event)) target(payload);
  return ok();
}

Result<void> App::emit(std::string_view event, const Json& payload) {
  // Core listeners run first, on the calling thread, and the pages follow. An invalid name returns
  // here before anything is delivered.
  QV_TRY_VOID(emit_internal(event, payload));
  deliver(pages(), event, payload);
  return ok();
}

Result<void> App::emit_text(std::string_view event, std::string_view payload_text) {
  QV_TRY_VOID(check_event_name(event));
  // The text is parsed only if a core listener needs the value; otherwise it goes to the pages as
  // it came. With listeners, text that fails to parse reaches neither them nor the pages.
  if (auto targets = listeners_of(event); !targets.empty()) {
    const Json payload = Json::parse(payload_text, nullptr, false);
    if (payload.is_discarded()) return fail(fmt::format("The {} event is not JSON.", event));
    for (auto& target : targets) target(payload);
  }
  deliver_text(pages(), event, std::string(payload_text));
  return ok();
}

Result<void> App::emit_to(std::string_view webview_label, std::string_view event,
                          const Json& payload) {
  QV_TRY_VOID(check_event_name(event));
  std::vector<std::shared_ptr<PageContext>> targets;
  for (auto& page : pages()) {
    if (page->label() == webview_label) targets.push_back(page);
  }
  deliver(targets, event, payload);
  return ok();
}

void App::deliver(const std::vector<std::shared_ptr<PageContext>>& targets, std::string_view event,
                  const Json& payload) {
  // Checked here to spare the serialising when nobody would receive it. With targets, the payload
  // is turned into text once for them all.
  if (targets.empty()) return;
  deliver_text(targets, event, to_json_text(payload));
}

void App::deliver_text(const std::vector<std::shared_ptr<PageContext>>& targets,
                       std::string_view event, const std::string& text) {
  for (const auto& page : targets) {
    // The targets are a copy of the list, so a page may have closed since it was taken.
    if (page->alive()) page->sink().send_event(std::string(event), text);
  }
}

runtime::Runtime& App::runtime() {
  auto owned = runtime_.lock();
  // Made on first use, under the lock, so that two first callers share one runtime. `own` records
  // whether App created it, which decides if join_workers shuts it down.
  if (!owned->runtime) {
    owned->runtime = settings_.runtime ? settings_.runtime : std::make_shared<runtime::Runtime>();
    owned->own = !settings_.runtime;
  }
  return *owned->runtime;
}

void App::spawn(std::move_only_function<void()> task) {
  // Copied now because the task runs on another thread, where this thread's mark is not visible. A
  // task spawned from within that task inherits the same call.
  auto call = t_current_call;
  bool started = runtime().spawn([task = std::move(task), call]() mutable {
    CurrentCall current(call);
    run_guarded(task, call);
    task = nullptr;  // captured replies are dropped inside the fault scope
  });
  if (!started)
    log::warn(log::kAppLogTarget, "[shell] a task was dropped: the runtime is shutting down");
}

void App::join_workers() {
  std::shared_ptr<runtime::Runtime> owned;
  {
    auto held = runtime_.lock();
    if (held->own) owned = held->runtime;
  }
  // Shut down after the lock is released, because a running task that calls spawn needs the same
  // lock. A runtime supplied through the settings is left running.
  if (owned) owned->shutdown();
}

void App::claim_main_thread() { main_thread_.store(std::this_thread::get_id()); }

bool App::on_main_thread() const { return main_thread_.load() == std::this_thread::get_id(); }

void App::run_on_main(std::move_only_function<void()> task) {
  bool wake = false;
  {
    auto queue = main_queue_.lock();
    if (!queue->open) return;  // the task is dropped outside the lock
    // Only the task that finds the queue empty wakes the loop. With three tasks queued before a
    // drain, the first wakes it and the other two join its batch.
    wake = queue->tasks.empty();
    queue->tasks.push_back(std::move(task));
  }
  if (wake) wake_main();
}

void App::drain_main_queue() {
  std::vector<std::move_only_function<void()>> batch;
  // Taking the whole list empties the queue, so a task added while the batch runs wakes the loop
  // again and waits for the next drain. The lock is gone before the first task runs.
  batch.swap(main_queue_.lock()->tasks);
  for (auto& task : batch) run_guarded(task, {});
}

void App::close_main_queue() {
  // Declared outside the inner block so that the tasks are destroyed after the lock is released.
  // Their destructors may answer replies or call run_on_main, which takes the same lock.
  std::vector<std::move_only_function<void()>> dropped;
  {
    auto queue = main_queue_.lock();
    queue->open = false;
    dropped.swap(queue->tasks);
  }
}

void App::add_page(std::shared_ptr<PageContext> page) {
  registry_.lock()->pages.push_back(std::move(page));
}

void App::remove_page(const std::shared_ptr<PageContext>& page) {
  // Closed before it leaves the list, since others may still hold the page from an earlier copy of
  // pages().
  page->close();
  std::erase(registry_.lock()->pages, page);
}

void App::add_window(std::shared_ptr<WindowHost> host) {
  registry_.lock()->windows.push_back(std::move(host));
}

void App::remove_window(const std::shared_ptr<WindowHost>& host) {
  std::erase(registry_.lock()->windows, host);
}

std::vector<std::shared_ptr<PageContext>> App::pages() const { return registry_.lock()->pages; }

std::optional<Window> App::window(std::string_view label) {
  auto registry = registry_.lock();
  for (const auto& host : registry->windows) {
    if (host->label() == label) return Window(this, host);
  }
  return std::nullopt;
}

std::vector<Window> App::windows() {
  auto registry = registry_.lock();
  std::vector<Window> all;
  for (const auto& host : registry->windows) all.emplace_back(this, host);
  return all;
}

std::optional<WebView> App::webview(std::string_view label) {
  auto registry = registry_.lock();
  for (const auto& page : registry->pages) {
    if (page->label() == label && page->alive()) return WebView(page);
  }
  return std::nullopt;
}

// Claims the thread again, as the App may have been constructed on another one. The menu and setup
// then run between start and loop, and an error in either ends the run before the loop begins.
// When start gives false, the result is 0 and neither step runs.
Result<int> App::run() {
  claim_main_thread();
  bool proceed = QV_TRY(start());
  if (!proceed) return 0;
  if (settings_.build_menu) {
    auto menu = QV_TRY(settings_.build_menu(*this));
    apply_menu(menu);
  }
  if (settings_.setup) QV_TRY_VOID(settings_.setup(*this));
  int code = loop();
  // Nothing drains the queue once the loop has ended. Closing it drops the waiting tasks, so the
  // replies they hold are answered, and refuses later ones.
  close_main_queue();
  return code;
}

void App::request_exit(int code) {
  run_on_main([this, code] { handle_exit(code); });
}

void App::request_restart() {
  // Set before the exit is queued, so the flag is already visible when the main thread handles it.
  restart_requested_.store(true);
  request_exit(0);
}

void App::handle_exit(int code) {
  // The first exit wins: with requests for 0 and then 3, the second returns here and the loop ends
  // with 0.
  if (exiting_.exchange(true)) return;
  before_exit();
  if (settings_.run_event_handler)
    settings_.run_event_handler(*this, RunEvent{ExitRequested{code}});
  quit_loop(code);
}

void App::reopen() {
  bool visible = false;
  for (auto& window : windows()) visible = visible || window.host().snapshot().visible;
  if (settings_.run_event_handler) settings_.run_event_handler(*this, RunEvent{Reopen{visible}});
}

void App::menu_event(std::string_view id) {
  if (settings_.menu_event_handler) settings_.menu_event_handler(*this, id);
}

bool App::close_requested(Window& window) {
  CloseRequested request;
  if (settings_.window_event_handler)
    settings_.window_event_handler(*this, window, WindowEvent{&request});
  return !request.prevented();
}

void App::presentation_changed(std::optional<bool> sleeping) {
  if (settings_.presentation_handler) settings_.presentation_handler(*this, sleeping);
}

Paths App::paths() const { return Paths(settings_.info.identifier); }

void App::invoke(InvokeRequest request) {
  CommandCall call{std::move(request.name),         std::move(request.payload),
                   std::move(request.reply),        this,
                   std::move(request.window_label), WebView(std::move(request.page)),
                   std::move(request.headers)};
  // Every call, the program's own commands included, must come from the
  // application's own page in the main window.
  if (!request.local_origin || call.window_label != settings_.window.label) {
    log::warn(log::kAppLogTarget, "[ipc] refused {} from a page outside the application",
              call.name);
    call.reply.error(not_allowed_text(call.name));
    return;
  }
  if (call.name.starts_with("plugin:")) {
    // A copy, because the call goes along as a mutable reference and the name is passed as a view
    // that has to stay valid throughout.
    std::string name = call.name;
    answer_plugin(name, std::move(call));
    return;
  }
  std::string name = call.name;
  // Taken before the call is moved into the handler. This pointer is what lets the code below
  // answer after the Reply itself has gone.
  std::shared_ptr<Reply::State> state = call.reply.state_;
  bool handled = false;
  {
    CurrentCall current(state);
    try {
      handled = settings_.command_handler && settings_.command_handler(std::move(call));
    } catch (const std::exception& e) {
      report_fault(state, e.what());
      return;
    } catch (...) {
      report_fault(state, "an exception of unknown type");
      return;
    }
  }
  // A handler that returned true may still be working and answers later through the Reply it kept.
  // After false, this answer takes effect only if nobody has replied yet.
  if (!handled && state)
    state->answer(ReplyValue{false, fmt::format("Command {} not found", name)});
}

// Splits the name at the first bar: "plugin:window|title" gives module "window" and command
// "title", and "plugin:app" gives module "app" with an empty command.
void App::answer_plugin(std::string_view name, CommandCall&& call) {
  std::string_view rest = name.substr(std::string_view("plugin:").size());
  auto bar = rest.find('|');
  std::string_view module = bar == std::string_view::npos ? rest : rest.substr(0, bar);
  std::string_view command =
      bar == std::string_view::npos ? std::string_view() : rest.substr(bar + 1);
  const Json* object = std::get_if<Json>(&call.payload);
  // Any payload that is not a JSON object becomes an empty one, so the handlers can look up
  // members without checking the type.
  Json args = object && object->is_object() ? *object : Json::object();

  // The shell's own channel bookkeeping is exempt from the capability check.
  if (module == "__CHANNEL__" && command == "drop") {
    if (call.webview && args.contains("id") && args["id"].is_number_integer() && args["id"] >= 0) {
      call.webview.context()->drop_channel(args["id"].get<std::uint32_t>());
    }
    call.reply.ok(nullptr);
    return;
  }
  // Without a checker in the settings nothing is allowed: the missing function makes the
  // expression false.
  bool allowed = settings_.check_plugin_invocation &&
                 settings_.check_plugin_invocation(name, call.window_label, true);
  if (!allowed) {
    call.reply.error(not_allowed_text(name));
    return;
  }
  std::shared_ptr<Reply::State> state = call.reply.state_;
  CurrentCall current(state);
  try {
    // The core commands come first, then the program's, then the platform's, and the first to
    // return true ends the search. One that returns false must leave the reply pending for the
    // next.
    if (core_plugin(module, command, args, call)) return;
    if (settings_.program_plugin && settings_.program_plugin(*this, module, command, args, call))
      return;
    if (platform_plugin(module, command, args, call)) return;
  } catch (const std::exception& e) {
    report_fault(state, e.what());
    return;
  }
  call.reply.error(fmt::format("{} is not available on this system.", name));
}

bool is_valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  // Compares plain ASCII ranges, so the locale has no influence and the bytes of accented letters
  // are refused. "app:item/1" passes, while "app.item" fails at the dot.
  for (char c : name) {
    bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                   c == '-' || c == '/' || c == ':' || c == '_';
    if (!allowed) return false;
  }
  return true;
}

}  // namespace quorvel::shell
