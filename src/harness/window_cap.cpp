#include "harness/window_cap.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <mutex>
#include <set>

#include "base/atomic_file.h"
#include "base/json_reader.h"
#include "base/state_file_read.h"
#include "base/text.h"

namespace quorvel::harness {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

struct Held {
  std::uint64_t window = 0;
  std::uint64_t own = 0;
  bool operator==(const Held&) const = default;
};
using Record = std::map<std::string, std::map<std::string, Held>>;

std::mutex stamp_mutex;
std::optional<std::string> stamp;  // guarded by stamp_mutex

std::string error_kind(int error) {
  switch (error) {
    case ENOENT:
      return "NotFound";
    case EACCES:
    case EPERM:
      return "PermissionDenied";
    default:
      return "Other";
  }
}

// The strict reader keeps a member given twice, which a held cap may not have.
Result<Held> read_held(const quorvel::json::Value& value) {
  using quorvel::json::NumberClass;
  auto whole = [](const quorvel::json::Value& number) {
    return number.is_number() && number.number_class() == NumberClass::kUnsigned;
  };
  if (value.is_array()) {
    if (value.size() != 2 || !whole(value.element(0)) || !whole(value.element(1))) {
      return fail("a held cap is two whole numbers");
    }
    return Held{value.element(0).unsigned_value(), value.element(1).unsigned_value()};
  }
  if (!value.is_object()) return fail("a held cap is an object or an array");
  std::optional<quorvel::json::Value> window, own;
  for (std::size_t i = 0; i < value.size(); ++i) {
    const std::string_view key = value.key(i);
    if (key != "window" && key != "own") continue;
    auto& slot = key == "window" ? window : own;
    if (slot) return fail(fmt::format("a held cap gives its {} twice", key));
    slot = value.member_value(i);
  }
  if (!window || !own) return fail("a held cap has a window and an own");
  if (!whole(*window) || !whole(*own)) return fail("a held cap's numbers are whole numbers");
  return Held{window->unsigned_value(), own->unsigned_value()};
}

Result<Record> read_record(const fs::path& path) {
  auto bytes = read_state_file_bytes(path);
  if (!bytes) {
    return fail(Error::with_cause(fmt::format("couldn't read {}", path.string()), bytes.error()));
  }
  Record record;
  if (!*bytes || text::trim(**bytes).empty()) return record;
  auto document = quorvel::json::parse_document(**bytes);
  if (!document) {
    return fail(
        Error::with_cause(fmt::format("{} does not parse", path.string()), document.error()));
  }
  auto shape = [&](std::string cause) {
    return Error::with_cause(fmt::format("{} is not the record quorvel keeps", path.string()),
                             Error::message(std::move(cause)));
  };
  const auto root = document->root();
  if (!root.is_object()) return fail(shape("the record is not an object"));
  for (std::size_t p = 0; p < root.size(); ++p) {
    const std::string provider(root.key(p));
    const auto models = root.member_value(p);
    if (!models.is_object()) return fail(shape(fmt::format("{} is not an object", provider)));
    auto& held = record[provider];
    for (std::size_t m = 0; m < models.size(); ++m) {
      const std::string model(models.key(m));
      auto read = read_held(models.member_value(m));
      if (!read) return fail(shape(fmt::format("{}/{}: {}", provider, model, read.error().text())));
      held[model] = *read;
    }
  }
  return record;
}

json record_json(const Record& record) {
  json out = json::object();
  for (const auto& [provider, models] : record) {
    json held = json::object();
    for (const auto& [model, value] : models) {
      held[model] = {{"own", value.own}, {"window", value.window}};
    }
    out[provider] = std::move(held);
  }
  return out;
}

bool holds_entries(const Record& record) {
  for (const auto& [provider, models] : record) {
    if (!models.empty()) return true;
  }
  return false;
}

Result<WindowMap> store_windows(const fs::path& path) {
  auto bytes = read_state_file_bytes(path);
  if (!bytes) {
    return fail(Error::with_cause(fmt::format("couldn't read {}", path.string()), bytes.error()));
  }
  WindowMap windows;
  if (!*bytes) return windows;
  if (text::trim(**bytes).empty()) {
    return fail(fmt::format("{} is empty, as it is while pi rewrites it, so nothing was changed",
                            path.string()));
  }
  json document;
  try {
    document = json::parse(**bytes);
  } catch (const json::exception& error) {
    return fail(Error::with_cause(fmt::format("{} does not parse", path.string()),
                                  Error::message(error.what())));
  }
  if (!document.is_object()) {
    return fail(
        fmt::format("{} is not in the shape pi writes, so nothing was changed", path.string()));
  }
  for (const auto& [provider, value] : document.items()) {
    if (!value.is_object()) continue;
    auto models = value.find("models");
    if (models == value.end() || !models->is_array()) continue;
    for (const auto& model : *models) {
      if (!model.is_object()) continue;
      auto type = model.find("type");
      if (type != model.end() && type->is_string() && *type != "chat") continue;
      auto id = model.find("id");
      auto window = model.find("contextWindow");
      if (id == model.end() || !id->is_string() || window == model.end() ||
          !window->is_number_unsigned()) {
        continue;
      }
      windows[provider][id->get<std::string>()] = window->get<std::uint64_t>();
    }
  }
  return windows;
}

// The object under `key`, inserted when absent; none when it is not one
// (a null included).
json* object_member(json& parent, const std::string& key) {
  auto found = parent.find(key);
  if (found == parent.end()) return &(parent[key] = json::object());
  return found->is_object() ? &*found : nullptr;
}

}  // namespace

WindowMap known_context_windows(const std::vector<settings::Model>& catalogue,
                                const settings::ProvidersMap& custom) {
  WindowMap known;
  for (const auto& row : catalogue) {
    if (!row.context_window || custom.contains(row.provider)) continue;
    known[row.provider][row.arg] = *row.context_window;
  }
  return known;
}

std::string file_stamp(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return error_kind(errno);
  return fmt::format("{}:{}:{}.{}:{}.{}", info.st_ino, info.st_size, info.st_mtim.tv_sec,
                     info.st_mtim.tv_nsec, info.st_ctim.tv_sec, info.st_ctim.tv_nsec);
}

std::string window_cap_fingerprint(const fs::path& agent_dir, std::optional<std::uint64_t> cap,
                                   const WindowMap& known) {
  std::string windows;
  for (const auto& [provider, models] : known) {
    for (const auto& [model, window] : models) {
      windows += fmt::format("{}\x1f{}\x1f{};", provider, model, window);
    }
  }
  return fmt::format("{}\n{}\n{}\n{}\n{}\n{}", agent_dir.string(),
                     cap ? std::to_string(*cap) : std::string("no cap"), windows,
                     file_stamp(agent_dir / kWindowCapRecordFile),
                     cap ? file_stamp(agent_dir / kModelsStoreFile) : std::string(),
                     file_stamp(agent_dir / kModelsFile));
}

Result<std::optional<json>> read_optional_json(const fs::path& path) {
  auto bytes = read_state_file_bytes(path);
  if (!bytes) {
    return fail(Error::with_cause(fmt::format("couldn't read {}", path.string()), bytes.error()));
  }
  if (!*bytes || text::trim(**bytes).empty()) return std::optional<json>();
  try {
    return std::optional<json>(json::parse(**bytes));
  } catch (const json::exception& error) {
    return fail(Error::with_cause(fmt::format("{} does not parse", path.string()),
                                  Error::message(error.what())));
  }
}

Result<void> write_json_file(const fs::path& path, const json& value) {
  return write_file_atomic(path, value.dump(2) + "\n");
}

Result<void> apply_window_cap(const fs::path& agent_dir, std::optional<std::uint64_t> cap,
                              const WindowMap& known) {
  auto record_path = agent_dir / kWindowCapRecordFile;
  auto models_path = agent_dir / kModelsFile;
  Record record = QV_TRY(read_record(record_path));
  WindowMap candidates;
  if (!cap) {
    if (!holds_entries(record)) return ok();
  } else {
    candidates = QV_TRY(store_windows(agent_dir / kModelsStoreFile));
    for (const auto& [provider, models] : record) {
      for (const auto& [model, held] : models) candidates[provider].try_emplace(model, held.own);
    }
    for (const auto& [provider, models] : known) {
      for (const auto& [model, window] : models) candidates[provider].try_emplace(model, window);
    }
  }

  auto read = QV_TRY(read_optional_json(models_path));
  json original = read ? *read : json{{"providers", json::object()}};
  json document = original;
  auto shape = [&] {
    return fail(fmt::format("{} is not in the shape pi reads, so it was left as it is",
                            models_path.string()));
  };
  if (!document.is_object()) return shape();
  json* providers = object_member(document, "providers");
  if (!providers) return shape();

  for (const auto& [provider, models] : record) {
    if (!providers->contains(provider)) continue;
    json& entry = (*providers)[provider];
    if (!entry.is_object()) return shape();
    if (entry.contains("modelOverrides")) {
      json& overrides = entry["modelOverrides"];
      if (!overrides.is_object()) return shape();
      for (const auto& [model, held] : models) {
        if (!overrides.contains(model)) continue;
        json& override = overrides[model];
        if (!override.is_object()) return shape();
        auto window = override.find("contextWindow");
        if (window != override.end() && window->is_number_unsigned() &&
            window->get<std::uint64_t>() == held.window) {
          override.erase("contextWindow");
        }
        if (override.empty()) overrides.erase(model);
      }
      if (overrides.empty()) entry.erase("modelOverrides");
    }
    if (entry.empty()) providers->erase(provider);
  }

  Record written;
  if (cap) {
    for (const auto& [provider, models] : candidates) {
      for (const auto& [model, window] : models) {
        if (window <= *cap) continue;
        json* entry = object_member(*providers, provider);
        json* overrides = entry ? object_member(*entry, "modelOverrides") : nullptr;
        json* override = overrides ? object_member(*overrides, model) : nullptr;
        if (!override) return shape();
        if (override->contains("contextWindow")) continue;
        (*override)["contextWindow"] = *cap;
        written[provider][model] = Held{*cap, window};
      }
    }
  }
  if (document != original) QV_TRY_VOID(write_json_file(models_path, document));
  if (written != record) QV_TRY_VOID(write_json_file(record_path, record_json(written)));
  return ok();
}

Result<void> apply_window_cap_if_changed(const fs::path& agent_dir, const WindowCapInputs& inputs) {
  WindowMap known;
  if (inputs.cap && inputs.known) known = inputs.known();
  auto before = window_cap_fingerprint(agent_dir, inputs.cap, known);
  {
    std::lock_guard lock(stamp_mutex);
    if (stamp == before) return ok();
  }
  auto applied = apply_window_cap(agent_dir, inputs.cap, known);
  std::lock_guard lock(stamp_mutex);
  if (applied) {
    stamp = window_cap_fingerprint(agent_dir, inputs.cap, known);
  } else {
    stamp.reset();
  }
  return applied;
}

void reset_window_cap_stamp() {
  std::lock_guard lock(stamp_mutex);
  stamp.reset();
}

}  // namespace quorvel::harness
