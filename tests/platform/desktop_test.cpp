// The desktop layer's file manager against a private bus standing in for the
// session bus: ShowItems with the item's address when a file manager owns
// the name, else the folder opened, and the opener's answer when neither
// works.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fakes/logind/fake_logind.h"
#include "platform/desktop/file_manager.h"
#include "testing/temp_dir.h"

namespace quorvel::desktop {
namespace {

// The argument types here, an array of strings and a string, are what `on_call` unpacks; change
// both together.
constexpr const char* kIntrospection =
    "<node><interface name='org.freedesktop.FileManager1'>"
    "<method name='ShowItems'><arg type='as' direction='in'/><arg type='s' direction='in'/>"
    "</method></interface></node>";

// Owns org.freedesktop.FileManager1 on the bus and records ShowItems.
class FakeFileManager {
 public:
  // Connects, registers the object, asks for the name and only then starts the thread that serves
  // calls. If the connection fails it returns early with everything null, and `ready()` stays
  // false.
  explicit FakeFileManager(const std::string& address) {
    auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                   G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
    connection_ =
        g_dbus_connection_new_for_address_sync(address.c_str(), flags, nullptr, nullptr, nullptr);
    if (!connection_) return;
    context_ = g_main_context_new();
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    static const GDBusInterfaceVTable vtable = {&FakeFileManager::on_call, nullptr, nullptr, {}};
    // GDBus delivers an object's calls to the context that is the thread default at registration.
    // Without this push they would go to the default context, which no loop in this test runs.
    g_main_context_push_thread_default(context_);
    registration_ =
        g_dbus_connection_register_object(connection_, "/org/freedesktop/FileManager1",
                                          node->interfaces[0], &vtable, this, nullptr, nullptr);
    g_main_context_pop_thread_default(context_);
    g_dbus_node_info_unref(node);
    // Asked for after the object is registered, so whoever sees the name finds the object behind
    // it. Flag 4 means not to queue for a taken name, and answer 1 means this connection became
    // its owner.
    GVariant* reply = g_dbus_connection_call_sync(
        connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", "org.freedesktop.FileManager1", 4u),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (reply) {
      guint32 answer = 0;
      g_variant_get(reply, "(u)", &answer);
      owns_name_ = answer == 1;
      g_variant_unref(reply);
    }
    loop_ = g_main_loop_new(context_, FALSE);
    // Calls that arrive before the loop runs wait in `context_` and are served once it starts.
    thread_ = std::thread([this] {
      g_main_context_push_thread_default(context_);
      g_main_loop_run(loop_);
      g_main_context_pop_thread_default(context_);
    });
  }
  // Stops the loop first and joins its thread, so that no call is being served while the object,
  // the connection and the context are taken down.
  ~FakeFileManager() {
    if (thread_.joinable()) {
      // The quit is queued as a source in the loop's own context. Called directly, it could come
      // before the loop had started and be lost, and the join would never return.
      g_main_context_invoke(
          context_,
          [](gpointer loop) {
            g_main_loop_quit(static_cast<GMainLoop*>(loop));
            return G_SOURCE_REMOVE;
          },
          loop_);
      thread_.join();
    }
    if (registration_) g_dbus_connection_unregister_object(connection_, registration_);
    if (connection_) {
      // Leaving the bus also gives up the name, which lets the test go back to having no file
      // manager.
      g_dbus_connection_close_sync(connection_, nullptr, nullptr);
      g_object_unref(connection_);
    }
    if (loop_) g_main_loop_unref(loop_);
    if (context_) g_main_context_unref(context_);
  }

  bool ready() const { return owns_name_; }
  // Returns a copy under the lock, as `on_call` adds entries from the loop's thread.
  std::vector<std::string> shown() {
    std::lock_guard lock(mutex_);
    return shown_;
  }

 private:
  // Runs on the loop's thread; `self` is the pointer handed over at registration.
  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                      const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                      gpointer self) {
    auto* fake = static_cast<FakeFileManager*>(self);
    if (g_strcmp0(method, "ShowItems") == 0) {
      GVariantIter* uris = nullptr;
      const gchar* startup = nullptr;
      // The `&s` forms borrow their strings from `parameters`, so they are not freed here and
      // `shown_` keeps copies. The iterator is owned by this function and must be freed.
      g_variant_get(parameters, "(as&s)", &uris, &startup);
      const gchar* uri = nullptr;
      {
        std::lock_guard lock(fake->mutex_);
        while (g_variant_iter_loop(uris, "&s", &uri)) fake->shown_.emplace_back(uri);
      }
      g_variant_iter_free(uris);
      // A null value answers with no results, matching the method's lack of out arguments; the
      // caller waits until some answer is sent.
      g_dbus_method_invocation_return_value(invocation, nullptr);
      return;
    }
    g_dbus_method_invocation_return_dbus_error(
        invocation, "org.freedesktop.DBus.Error.UnknownMethod", "no such method");
  }

  GDBusConnection* connection_ = nullptr;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  guint registration_ = 0;
  bool owns_name_ = false;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> shown_;
};

// One file manager object goes through three states of the bus: no owner of the name, an owner,
// and none again with an opener that refuses.
TEST(FileManager, ShowItemsWhenAFileManagerAnswersElseTheFolderOpens) {
  testing::TempDir folder;
  testing::PrivateBus bus(folder.path());
  if (!bus.running()) GTEST_SKIP() << "dbus-daemon could not be started";
  ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
  auto opener = std::make_shared<RecordingOpener>();
  auto files = session_file_manager(opener);
  // The space shows that paths are escaped in addresses: "a b" becomes "a%20b".
  const std::filesystem::path item = "/tmp/a b/notes.txt";

  // Nobody owns the file manager's name: the folder itself opens.
  ASSERT_TRUE(files->show_item(item));
  EXPECT_EQ(opener->opened(), std::vector<std::string>{"file:///tmp/a%20b"});

  {
    // Lives only in this block, so the name is free again for the last step.
    FakeFileManager manager(bus.address());
    ASSERT_TRUE(manager.ready());
    ASSERT_TRUE(files->show_item(item));
    EXPECT_EQ(manager.shown(), std::vector<std::string>{"file:///tmp/a%20b/notes.txt"});
    // The one entry is the folder from the first step.
    EXPECT_EQ(opener->opened().size(), 1u);  // nothing opened besides
  }

  // Neither works: the opener's sentence is the answer.
  opener->refuse_with("Could not open file:///tmp/a%20b.");
  // With the fake gone, the call falls back to opening the folder, and that refusal reaches the
  // caller word for word.
  auto refused = files->show_item(item);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "Could not open file:///tmp/a%20b.");
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

}  // namespace
}  // namespace quorvel::desktop
