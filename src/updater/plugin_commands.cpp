#include "updater/plugin_commands.h"

#include <fmt/format.h>
#include <strings.h>

#include <algorithm>
#include <array>

#include "platform/arguments/argument_values.h"
#include "platform/http/url.h"
#include "updater/app_update.h"
#include "updater/archive_file.h"
#include "updater/linux_install.h"
#include "updater/update_check.h"
#include "updater/update_download.h"
#include "updater/updater_error.h"

namespace quorvel::updater {
namespace {

namespace arg = command::arg;
using Json = shell::Json;

constexpr std::size_t kMostHeaders = 64;

// One complete, proved archive on disk, kept for a later `install`; closing
// the resource removes the file.
struct KeptArchive {
  ArchiveFile file;
};

bool is_token_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// [[name, value], ...]: the shape is the argument reader's to refuse.
struct HeaderPairs {
  using Value = Headers;
  static constexpr command::ArgumentKind kKind = command::ArgumentKind::kAnyJson;
  Result<Value> convert(const Json& json) const {
    if (!json.is_array()) return command::invalid_type(json, "a sequence");
    Headers headers;
    for (const auto& pair : json) {
      if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string())
        return command::invalid_type(pair, "a tuple of size 2");
      headers.emplace_back(pair[0].get<std::string>(), pair[1].get<std::string>());
    }
    return headers;
  }
};

Result<Headers> checked_headers(Headers headers) {
  if (headers.size() > kMostHeaders)
    return fail(fmt::format("No more than {} headers may be given.", kMostHeaders));
  for (const auto& [name, value] : headers) {
    if (name.empty() || !std::all_of(name.begin(), name.end(), is_token_char))
      return fail(std::string("invalid HTTP header name"));
    for (char c : value) {
      auto byte = static_cast<unsigned char>(c);
      if ((byte < 32 && byte != '\t') || byte == 127)
        return fail(std::string("failed to parse header value"));
    }
  }
  return headers;
}

// The pairs set one by one: a name given again replaces the value it had.
Headers set_headers(Headers base, const Headers& given) {
  for (const auto& [name, value] : given) {
    auto same = [&](const auto& h) { return strcasecmp(h.first.c_str(), name.c_str()) == 0; };
    std::erase_if(base, same);
    base.emplace_back(name, value);
  }
  return base;
}

Json check_answer(std::uint32_t rid, const Update& update) {
  Json answer = Json::object();
  answer["rid"] = rid;
  answer["currentVersion"] = update.current_version;
  answer["version"] = update.version;
  answer["date"] = update.date ? Json(rfc3339_text(*update.date)) : Json(nullptr);
  answer["body"] = update.body ? Json(*update.body) : Json(nullptr);
  answer["rawJson"] = Json::parse(update.raw_json.dump());
  return answer;
}

Error invalid_resource(std::uint32_t rid) {
  return Error::message(fmt::format("The resource id {} is invalid.", rid));
}

struct Context {
  shell::App& app;
  std::string command;
  Json args;
  shell::WebView webview;
  shell::ResourceTable& resources() const { return webview.context()->resources(); }
};

Result<Json> run_check(const Context& c) {
  auto state = c.app.try_state<UpdaterState>();
  if (!state) return fail(std::string(kNoEndpointsText));
  UpdaterBuilder builder;
  builder.current_version = config::package_info().version;
  builder.config = state->config;
  builder.trust_file = state->trust_file;
  if (state->config.allow_downgrades) builder.comparator = versions_differ;
  auto headers = QV_TRY(arg::optional_member(c.args, c.command, "headers", HeaderPairs{}));
  auto timeout = QV_TRY(
      arg::optional_member(c.args, c.command, "timeout", arg::UnsignedValue<std::uint64_t>{}));
  auto proxy = QV_TRY(arg::optional_member(c.args, c.command, "proxy", arg::TextValue{}));
  auto target = QV_TRY(arg::optional_member(c.args, c.command, "target", arg::TextValue{}));
  if (headers) builder.headers = set_headers({}, QV_TRY(checked_headers(std::move(*headers))));
  if (timeout) builder.time_limit = std::chrono::milliseconds(*timeout);
  if (proxy) {
    QV_TRY(http::parse_url(*proxy));
    builder.proxy = *proxy;
  }
  builder.target = target;
  auto updater = QV_TRY(build_updater(std::move(builder)));
  auto found = QV_TRY(check_for_update(updater));
  if (!found) return Json(nullptr);
  auto rid = c.resources().add_typed(std::make_shared<Update>(*found));
  return check_answer(rid, *found);
}

Result<shell::Channel> event_channel(const Context& c) {
  auto text = QV_TRY(arg::required_member(c.args, c.command, "onEvent", arg::TextValue{}));
  auto channel = c.webview.channel(text);
  if (!channel)
    return fail(fmt::format("invalid channel value `{}`, expected a string in the `{}ID` format",
                            text, shell::kChannelPrefix));
  return *channel;
}

// A transfer's arguments, read in their order before anything is looked up.
struct DownloadArgs {
  std::uint32_t rid = 0;
  std::optional<shell::Channel> channel;  // always set once read
  std::optional<Headers> headers;
  std::optional<std::uint64_t> timeout;
};

Result<DownloadArgs> download_args(const Context& c, bool with_restart) {
  DownloadArgs args;
  args.rid =
      QV_TRY(arg::required_member(c.args, c.command, "rid", arg::UnsignedValue<std::uint32_t>{}));
  args.channel = QV_TRY(event_channel(c));
  args.headers = QV_TRY(arg::optional_member(c.args, c.command, "headers", HeaderPairs{}));
  args.timeout = QV_TRY(
      arg::optional_member(c.args, c.command, "timeout", arg::UnsignedValue<std::uint64_t>{}));
  if (with_restart)
    QV_TRY(arg::optional_member(c.args, c.command, "restartAfterInstall", arg::YesNoValue{}));
  return args;
}

// The `Update` named by "rid", copied, with the call's headers and time limit.
Result<Update> taken_record(const Context& c, DownloadArgs& args) {
  auto record = c.resources().get_typed<Update>(args.rid);
  if (!record) return fail(invalid_resource(args.rid));
  Update copy = *record;
  if (args.headers) copy.headers = QV_TRY(checked_headers(std::move(*args.headers)));
  if (args.timeout) copy.time_limit = std::chrono::milliseconds(*args.timeout);
  return copy;
}

// The transfer into a new file in the cache folder, with its channel
// messages; a lost channel is not a failure.
Result<ArchiveFile> download_with_events(const Context& c, const Update& record,
                                         const shell::Channel& channel,
                                         std::chrono::milliseconds silence_limit) {
  auto cache = c.app.paths().cache_dir();
  if (!cache)
    return fail(fmt::format("no cache directory for the update: {}", cache.error().text()));
  auto file = QV_TRY(ArchiveFile::create_in(*cache / kPendingUpdateFolder));
  bool started = false;
  DownloadCallbacks callbacks;
  callbacks.silence_limit = silence_limit;
  callbacks.on_chunk = [&](std::size_t chunk, std::optional<std::uint64_t> length) {
    if (!started) {
      started = true;
      (void)channel.send(
          Json{{"event", "Started"},
               {"data", {{"contentLength", length ? Json(*length) : Json(nullptr)}}}});
    }
    (void)channel.send(Json{{"event", "Progress"}, {"data", {{"chunkLength", chunk}}}});
  };
  callbacks.on_finish = [&] { (void)channel.send(Json{{"event", "Finished"}}); };
  QV_TRY(download_update_file(record, file, callbacks));
  return file;
}

Result<void> install_file(const Context& c, const Update& record, const ArchiveFile& file,
                          bool verify) {
  auto archive = MappedFile::open(file.path());
  if (!archive)
    return fail(fmt::format("could not read the downloaded update: {}", archive.error().text()));
  if (verify) QV_TRY_VOID(verify_update_signature(record, archive->bytes()));
  auto pending = c.app.try_state<PendingUpdate>();
  if (!pending) return fail(std::string(kOutsideInstallText));
  auto executable = pending->hooks.executable_path();
  if (!executable)
    return fail(fmt::format("no path to this executable: {}", executable.error().text()));
  auto layout = QV_TRY(find_install_layout(*executable));
  QV_TRY(install_linux_release(layout, archive->bytes(), record.version));
  return ok();
}

std::chrono::milliseconds silence_limit(const Context& c) {
  auto state = c.app.try_state<UpdaterState>();
  return state ? state->download_silence_limit
               : std::chrono::milliseconds(std::chrono::seconds(60));
}

Result<Json> run_download(const Context& c) {
  auto args = QV_TRY(download_args(c, false));
  auto record = QV_TRY(taken_record(c, args));
  auto file = QV_TRY(download_with_events(c, record, *args.channel, silence_limit(c)));
  return Json(c.resources().add_typed(std::make_shared<KeptArchive>(KeptArchive{std::move(file)})));
}

Result<Json> run_install(const Context& c) {
  auto update_rid = QV_TRY(
      arg::required_member(c.args, c.command, "updateRid", arg::UnsignedValue<std::uint32_t>{}));
  auto bytes_rid = QV_TRY(
      arg::required_member(c.args, c.command, "bytesRid", arg::UnsignedValue<std::uint32_t>{}));
  QV_TRY(arg::optional_member(c.args, c.command, "restartAfterInstall", arg::YesNoValue{}));
  auto record = c.resources().get_typed<Update>(update_rid);
  if (!record) return fail(invalid_resource(update_rid));
  auto bytes = c.resources().get_typed<KeptArchive>(bytes_rid);
  if (!bytes) return fail(invalid_resource(bytes_rid));
  QV_TRY_VOID(install_file(c, *record, bytes->file, true));
  (void)c.resources().close(bytes_rid);
  return Json(nullptr);
}

Result<Json> run_download_and_install(const Context& c) {
  auto args = QV_TRY(download_args(c, true));
  auto record = QV_TRY(taken_record(c, args));
  // The download has just proved these bytes.
  auto file = QV_TRY(download_with_events(c, record, *args.channel, silence_limit(c)));
  QV_TRY_VOID(install_file(c, record, file, false));
  return Json(nullptr);
}

using Runner = Result<Json> (*)(const Context&);
constexpr std::array<std::pair<std::string_view, Runner>, 4> kCommands = {{
    {"check", run_check},
    {"download", run_download},
    {"install", run_install},
    {"download_and_install", run_download_and_install},
}};

}  // namespace

bool answer_updater_plugin(shell::App& app, std::string_view command, const Json& args,
                           shell::CommandCall& call) {
  Runner runner = nullptr;
  for (const auto& [name, run] : kCommands)
    if (name == command) runner = run;
  if (!runner) return false;
  if (!call.webview) {
    call.reply.error("The updater's commands need a calling page.");
    return true;
  }
  app.spawn([&app, runner, context_args = args, name = std::string(command), webview = call.webview,
             reply = std::move(call.reply)]() mutable {
    Context context{app, name, std::move(context_args), webview};
    auto answer = runner(context);
    if (answer)
      reply.ok(*answer);
    else
      reply.error(answer.error().text());
  });
  return true;
}

}  // namespace quorvel::updater
