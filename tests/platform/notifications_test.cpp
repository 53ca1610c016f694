// Session notifications: the delivery and click watch over a recording layer
// (sounds, the one authorisation check, the eight watched notifications,
// shutdown), then the session-bus layer against a private dbus-daemon with a
// fake notification server on it (what Notify carries, clicks and closes,
// signals from strangers, refusals, expiry, a server that leaves, a bus that
// never answers).
#include "platform/desktop/notifications.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <future>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "fakes/logind/fake_logind.h"
#include "fakes/notifications/fake_notifications.h"
#include "platform/desktop/notification_layer.h"
#include "testing/temp_dir.h"

namespace quorvel::desktop {
namespace {

using namespace std::chrono_literals;
using quorvel::testing::wait_until;

// What callbacks reported, from whichever thread they came.
class Reports {
 public:
  void add(std::string item) {
    std::lock_guard lock(mutex_);
    items_.push_back(std::move(item));
  }
  // Hands out a copy, so a test can compare it while callbacks go on adding.
  std::vector<std::string> items() const {
    std::lock_guard lock(mutex_);
    return items_;
  }
  // Waits for at least `count` items and gives up after ten seconds with false. Tests that need an
  // exact number compare `items()` afterwards.
  bool wait_for(std::size_t count) {
    return wait_until([&] { return items().size() >= count; }, 10s);
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> items_;
};

// The member order matters: `notifications` is built from `layer` and its callback writes to
// `activated`, so it comes last and is destroyed first.
struct Recorded {
  std::shared_ptr<RecordingNotificationLayer> layer =
      std::make_shared<RecordingNotificationLayer>();
  Reports activated;
  SessionNotifications notifications{layer, [this](const std::string& id) { activated.add(id); }};

  // The index is the order of sending, starting at 0.
  std::string identifier(std::size_t index) const {
    return layer->sent().at(index).handle.identifier;
  }
};

TEST(SessionNotifications, TheSoundFollowsTheKindAndTheTextsGoAsGiven) {
  struct Case {
    std::string kind;
    std::string sound;
  };
  // Only the exact word "asking" has a sound; a capital letter or a trailing space already makes
  // it silent.
  const std::vector<Case> cases = {{"asking", "Ping"}, {"Asking", ""},    {"asking ", ""},
                                   {"completed", ""},  {"attention", ""}, {"", ""}};
  Recorded recorded;
  for (const auto& c : cases) recorded.notifications.notify("s1", c.kind, "", "");
  recorded.notifications.notify("s1", "completed", "The agent finished", "Fix login · web");
  auto sent = recorded.layer->sent();
  ASSERT_EQ(sent.size(), cases.size() + 1);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(sent[i].content.sound, cases[i].sound) << "kind '" << cases[i].kind << "'";
    EXPECT_EQ(sent[i].content.title, "");
    EXPECT_EQ(sent[i].content.body, "");
    EXPECT_EQ(sent[i].wait_limit, kActivationWaitLimit);
  }
  EXPECT_EQ(sent.back().content.title, "The agent finished");
  EXPECT_EQ(sent.back().content.body, "Fix login · web");
  // Every notification has an identifier of its own, in upper-case UUID form.
  const std::regex uuid("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}");
  // The pattern asks for the marks of a random UUID: a 4 opening the third group and 8, 9, A or B
  // opening the fourth.
  EXPECT_TRUE(std::regex_match(sent[0].handle.identifier, uuid)) << sent[0].handle.identifier;
  EXPECT_NE(sent[0].handle.identifier, sent[1].handle.identifier);
}

// The outcome of the check does not stop delivery: it fails here, and all three notifications are
// still sent.
TEST(SessionNotifications, TheServerIsCheckedOnceWhateverTheCheckAnswers) {
  Recorded recorded;
  // Holding the answer back lets two notifications arrive while the check is still open.
  recorded.layer->hold_authorisation();
  recorded.layer->fail_authorisation_with("No notification server answers on the session bus");
  recorded.notifications.notify("s1", "completed", "a", "b");
  recorded.notifications.notify("s2", "asking", "c", "d");
  // Both wait for the one check.
  EXPECT_EQ(recorded.layer->authorisations(), 1);
  EXPECT_TRUE(recorded.layer->sent().empty());
  // Releasing it sends what was waiting, in the order it came.
  recorded.layer->release_authorisation();
  ASSERT_EQ(recorded.layer->sent().size(), 2u);
  EXPECT_EQ(recorded.layer->sent()[0].content.title, "a");
  EXPECT_EQ(recorded.layer->sent()[1].content.title, "c");
  // The check is over by now, so this one goes out directly and the count stays at one.
  recorded.notifications.notify("s3", "attention", "e", "f");
  EXPECT_EQ(recorded.layer->authorisations(), 1);
  EXPECT_EQ(recorded.layer->sent().size(), 3u);
}

TEST(SessionNotifications, OnlyAClickOpensTheSessionAndEachNotificationAnswersForItself) {
  Recorded recorded;
  // Sent in a row, so identifiers 0 to 4 can each be given a different answer below.
  for (int i = 0; i < 5; ++i) recorded.notifications.notify("s1", "completed", "t", "b");
  ASSERT_EQ(recorded.notifications.watched().size(), 5u);
  // A dismissal, an expiry and a lost response each end their own watch without opening anything.
  EXPECT_TRUE(recorded.layer->respond(recorded.identifier(0), NotificationResponse::kDismissed));
  EXPECT_TRUE(recorded.layer->respond(recorded.identifier(1), NotificationResponse::kExpired));
  EXPECT_TRUE(
      recorded.layer->respond(recorded.identifier(2), fail(std::string(kResponseLostText))));
  EXPECT_TRUE(recorded.activated.items().empty());
  // Two notifications of one session: both can open it.
  EXPECT_TRUE(recorded.layer->respond(recorded.identifier(3), NotificationResponse::kActivated));
  EXPECT_TRUE(recorded.layer->respond(recorded.identifier(4), NotificationResponse::kActivated));
  EXPECT_EQ(recorded.activated.items(), (std::vector<std::string>{"s1", "s1"}));
  // Every one of the five has been answered, and an answer of whichever kind ends the watch.
  EXPECT_TRUE(recorded.notifications.watched().empty());

  // A send that fails leaves nothing watched.
  recorded.layer->fail_sends_with("The notification server rejected the notification request");
  recorded.notifications.notify("s2", "completed", "t", "b");
  EXPECT_TRUE(recorded.notifications.watched().empty());
}

// Nine notifications for eight places: the first, for s1, is given up, and those for s2 to s9 stay
// watched from oldest to newest.
TEST(SessionNotifications, ANinthNotificationDisplacesTheOldestStillWatched) {
  Recorded recorded;
  for (int i = 1; i <= 9; ++i)
    recorded.notifications.notify("s" + std::to_string(i), "completed", "t", "b");
  EXPECT_EQ(recorded.layer->forgotten(), std::vector<std::string>{recorded.identifier(0)});
  auto watched = recorded.notifications.watched();
  ASSERT_EQ(watched.size(), kWatchedNotifications);
  EXPECT_EQ(watched.front(), recorded.identifier(1));
  EXPECT_EQ(watched.back(), recorded.identifier(8));
  // The newest one took its place properly and still opens its session.
  EXPECT_TRUE(recorded.layer->respond(recorded.identifier(8), NotificationResponse::kActivated));
  EXPECT_EQ(recorded.activated.items(), std::vector<std::string>{"s9"});
}

TEST(SessionNotifications, AnsweredNotificationsFreeTheirPlaces) {
  Recorded recorded;
  for (int i = 1; i <= 8; ++i)
    recorded.notifications.notify("s" + std::to_string(i), "completed", "t", "b");
  // Two answers bring the eight watches down to six, so the next two notifications fill up to
  // eight and displace nobody.
  EXPECT_TRUE(recorded.layer->respond(recorded.identifier(1), NotificationResponse::kActivated));
  EXPECT_TRUE(recorded.layer->respond(recorded.identifier(4), NotificationResponse::kDismissed));
  recorded.notifications.notify("s9", "completed", "t", "b");
  recorded.notifications.notify("s10", "completed", "t", "b");
  EXPECT_TRUE(recorded.layer->forgotten().empty());
  EXPECT_EQ(recorded.notifications.watched().size(), 8u);
  // The oldest can still be clicked, which shows that it was not pushed out. The sessions are
  // reported in click order, s2 before s1.
  EXPECT_TRUE(recorded.layer->respond(recorded.identifier(0), NotificationResponse::kActivated));
  EXPECT_EQ(recorded.activated.items(), (std::vector<std::string>{"s2", "s1"}));
}

// The three open watches are handed back to the layer, and a later notification is not even sent:
// the count stays at three.
TEST(SessionNotifications, ShutDownEndsEveryWatchAndLaterCallsDoNothing) {
  Recorded recorded;
  for (int i = 0; i < 3; ++i) recorded.notifications.notify("s1", "asking", "t", "b");
  recorded.notifications.shut_down();
  EXPECT_EQ(recorded.layer->forgotten().size(), 3u);
  EXPECT_TRUE(recorded.layer->watched().empty());
  recorded.notifications.notify("s2", "asking", "t", "b");
  EXPECT_EQ(recorded.layer->sent().size(), 3u);
  EXPECT_TRUE(recorded.activated.items().empty());
}

// A private bus standing in for the session bus, for one test.
class SessionBus {
 public:
  // `folder_` is declared above `bus_` because the bus is started in it. The address is exported
  // only if the daemon runs; tests look at `running()` and skip otherwise.
  SessionBus() : bus_(folder_.path()) {
    if (bus_.running()) ::setenv("DBUS_SESSION_BUS_ADDRESS", bus_.address().c_str(), 1);
  }
  ~SessionBus() { ::unsetenv("DBUS_SESSION_BUS_ADDRESS"); }
  bool running() const { return bus_.running(); }
  const std::string& address() const { return bus_.address(); }

 private:
  testing::TempDir folder_;
  testing::PrivateBus bus_;
};

// Puts an answer into one word, or "error: " and its text, so that answers can be compared as
// strings in `Reports`.
std::string describe(const Result<NotificationResponse>& response) {
  if (!response) return "error: " + response.error().text();
  switch (*response) {
    case NotificationResponse::kActivated:
      return "activated";
    case NotificationResponse::kDismissed:
      return "dismissed";
    case NotificationResponse::kExpired:
      return "expired";
  }
  return "?";
}

// Sends through `layer` and waits for the answer to the send.
struct Sending {
  Reports sent;
  Reports responses;
  std::optional<NotificationHandle> handle;
  std::optional<std::string> error;
  std::mutex mutex;

  // The default limit of an hour keeps a watch from expiring during a test, so an "expired" answer
  // needs a limit given on purpose. Both callbacks hold `this`.
  void start(NotificationLayer& layer, NotificationContent content,
             std::chrono::milliseconds limit = 1h) {
    layer.send(
        std::move(content), limit,
        [this](Result<NotificationHandle> result) {
          {
            std::lock_guard lock(mutex);
            if (result) {
              handle = *result;
            } else {
              error = result.error().text();
            }
          }
          // Added after the result is stored, so once `wait_sent()` returns true, either `handle`
          // or `error` is set.
          sent.add("sent");
        },
        [this](const NotificationHandle& of, Result<NotificationResponse> response) {
          responses.add(of.identifier + " " + describe(response));
        });
  }
  bool wait_sent() { return sent.wait_for(1); }
  // Empty when the send has failed or is not yet answered; `server_id()` gives 0 then.
  std::string identifier() {
    std::lock_guard lock(mutex);
    return handle ? handle->identifier : "";
  }
  std::uint32_t server_id() {
    std::lock_guard lock(mutex);
    return handle ? handle->server_id : 0;
  }
};

// Makes the check a blocking call. It returns the error's text, or nullopt if there was none; the
// granted value itself is not looked at.
std::optional<std::string> authorise(NotificationLayer& layer) {
  Reports done;
  std::optional<std::string> error;
  std::mutex mutex;
  layer.authorise([&](Result<bool> granted) {
    {
      std::lock_guard lock(mutex);
      if (!granted) error = granted.error().text();
    }
    done.add("done");
  });
  EXPECT_TRUE(done.wait_for(1));
  std::lock_guard lock(mutex);
  return error;
}

TEST(SessionBusNotifications, WithoutABusEveryCallFailsWithTheBusSentence) {
  testing::TempDir runtime;  // no "bus" socket in it
  ::setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  // With the address unset, the runtime folder is the usual place to look for the bus socket, and
  // this one is empty.
  auto layer = session_bus_notifications();
  EXPECT_EQ(authorise(*layer), std::string(kNoSessionBusText));
  Sending sending;
  sending.start(*layer, {"t", "b", ""});
  ASSERT_TRUE(sending.wait_sent());
  EXPECT_EQ(sending.error, std::string(kNoSessionBusText));
  ::unsetenv("XDG_RUNTIME_DIR");
}

TEST(SessionBusNotifications, NotifyCarriesTheContentAndTheDefaultActionAndReportsClicksAndCloses) {
  SessionBus bus;
  if (!bus.running()) GTEST_SKIP() << "dbus-daemon could not be started";
  auto layer = session_bus_notifications();
  // Nobody serves notifications yet.
  EXPECT_EQ(authorise(*layer).value_or(""), "No notification server answers on the session bus");
  {
    Sending refused;
    // Without a server the send fails too, with the text for a rejected request and not the one
    // the check gives.
    refused.start(*layer, {"t", "b", ""});
    ASSERT_TRUE(refused.wait_sent());
    EXPECT_EQ(refused.error, std::string(kRejectedText));
  }

  // The same layer is used on, so its earlier failures must not be remembered.
  testing::FakeNotificationServer server(bus.address());
  ASSERT_TRUE(server.ready());
  EXPECT_EQ(authorise(*layer), std::nullopt);
  // The first carries text and a sound, the second nothing at all, to show what is left out when
  // empty.
  Sending first, second;
  first.start(*layer, {"The agent is waiting for you", "Fix login · web", "Ping"});
  ASSERT_TRUE(first.wait_sent());
  second.start(*layer, {"", "", ""});
  ASSERT_TRUE(second.wait_sent());
  ASSERT_FALSE(first.error) << *first.error;
  ASSERT_FALSE(second.error) << *second.error;
  EXPECT_NE(first.identifier(), second.identifier());

  auto shown = server.shown();
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0].app_name, "quorvel");
  EXPECT_EQ(shown[0].summary, "The agent is waiting for you");
  EXPECT_EQ(shown[0].body, "Fix login · web");
  // Actions come in pairs of key and label. "default" is the key a server reports when the
  // notification itself is clicked, so clicks depend on it.
  EXPECT_EQ(shown[0].actions, (std::vector<std::string>{"default", "Open"}));
  // The sound "Ping" travels as a themed sound name; an empty sound sends no hint at all.
  EXPECT_EQ(shown[0].hints,
            (std::map<std::string, std::string>{{"sound-name", "message-new-instant"}}));
  // Minus one leaves the time on screen to the server.
  EXPECT_EQ(shown[0].expire_timeout, -1);
  EXPECT_EQ(shown[1].summary, "");
  EXPECT_TRUE(shown[1].hints.empty());
  EXPECT_EQ(first.server_id(), shown[0].id);

  // A click sent by a program that is not the server counts for nothing.
  testing::emit_click_from_stranger(bus.address(), first.server_id());
  // The real close comes after the stranger's click. Had that click counted, the single answer
  // would read "activated".
  server.close(first.server_id());
  ASSERT_TRUE(first.responses.wait_for(1));
  EXPECT_EQ(first.responses.items(), std::vector<std::string>{first.identifier() + " dismissed"});

  // A click, then the close the server sends after it: one answer.
  server.click(second.server_id());
  ASSERT_TRUE(second.responses.wait_for(1));
  // Another exchange with the server after the click. Once it is answered, the close that followed
  // the click has been delivered too, and a second answer would show in the list below.
  Sending barrier;
  barrier.start(*layer, {"x", "y", ""});
  ASSERT_TRUE(barrier.wait_sent());
  EXPECT_EQ(second.responses.items(), std::vector<std::string>{second.identifier() + " activated"});
}

TEST(SessionBusNotifications, WatchesEndAtTheirLimitOrWhenTheServerLeaves) {
  SessionBus bus;
  if (!bus.running()) GTEST_SKIP() << "dbus-daemon could not be started";
  auto layer = session_bus_notifications();
  // Declared outside the server's block, because `lost` is answered only after the server has
  // gone.
  Sending expiring, lost;
  {
    testing::FakeNotificationServer server(bus.address());
    ASSERT_TRUE(server.ready());
    // A server that answers with an error gives the same text as having no server.
    server.refuse_notify("org.freedesktop.Notifications.Error.Refused");
    Sending refused;
    refused.start(*layer, {"t", "b", ""});
    ASSERT_TRUE(refused.wait_sent());
    EXPECT_EQ(refused.error, std::string(kRejectedText));
    server.refuse_notify("");

    // Only this one has a short limit; `lost` keeps the hour, so the two can end for different
    // reasons.
    expiring.start(*layer, {"t", "b", ""}, 100ms);
    lost.start(*layer, {"t", "b", ""});
    ASSERT_TRUE(expiring.wait_sent());
    ASSERT_TRUE(lost.wait_sent());
    ASSERT_TRUE(expiring.responses.wait_for(1));
    EXPECT_EQ(expiring.responses.items(),
              std::vector<std::string>{expiring.identifier() + " expired"});
    // A click after the limit is not reported.
    server.click(expiring.server_id());
    // Neither the other's expiry nor its click may touch this watch.
    EXPECT_TRUE(lost.responses.items().empty());
  }
  // The server left: its notifications are gone with it.
  ASSERT_TRUE(lost.responses.wait_for(1));
  EXPECT_EQ(
      lost.responses.items(),
      std::vector<std::string>{lost.identifier() + " error: " + std::string(kResponseLostText)});
  // Still the one expiry: the late click and the server's leaving added nothing to a watch already
  // ended.
  EXPECT_EQ(expiring.responses.items().size(), 1u);
}

// Runs the whole path, from `notify` over the real bus layer to the callback that names the
// session.
TEST(SessionBusNotifications, AClickOpensTheSessionUntilShutDown) {
  SessionBus bus;
  if (!bus.running()) GTEST_SKIP() << "dbus-daemon could not be started";
  testing::FakeNotificationServer server(bus.address());
  ASSERT_TRUE(server.ready());
  Reports activated;
  auto layer = session_bus_notifications();
  SessionNotifications notifications(layer, [&](const std::string& id) { activated.add(id); });
  notifications.notify("session-1", "asking", "The agent is waiting for you", "Fix login");
  // The server having it is not enough to click yet; its answer must also travel back before the
  // watch exists.
  ASSERT_TRUE(server.wait_for_shown(1, 10s));
  // Watched once the server's answer is in.
  ASSERT_TRUE(wait_until([&] { return notifications.watched().size() == 1; }, 10s));
  server.click(server.shown()[0].id);
  ASSERT_TRUE(activated.wait_for(1));
  EXPECT_EQ(activated.items(), std::vector<std::string>{"session-1"});

  notifications.notify("session-2", "completed", "The agent finished", "Fix login");
  ASSERT_TRUE(server.wait_for_shown(2, 10s));
  // The first watch ended with its click, so the one counted here belongs to session-2.
  ASSERT_TRUE(wait_until([&] { return notifications.watched().size() == 1; }, 10s));
  notifications.shut_down();
  server.click(server.shown()[1].id);
  // The layer still runs (the test holds it): a later notification's click
  // arrives after the one above would have.
  Sending after;
  after.start(*layer, {"t", "b", ""});
  ASSERT_TRUE(after.wait_sent());
  server.click(after.server_id());
  ASSERT_TRUE(after.responses.wait_for(1));
  // The later click has come through by now, so session-2's click would be in the list if shutting
  // down had let it pass.
  EXPECT_EQ(activated.items(), std::vector<std::string>{"session-1"});
}

TEST(SessionBusNotifications, DroppingTheLayerEndsItsWatchesAndCallsWithoutAnAnswer) {
  SessionBus bus;
  if (!bus.running()) GTEST_SKIP() << "dbus-daemon could not be started";
  testing::FakeNotificationServer server(bus.address());
  ASSERT_TRUE(server.ready());
  // Declared outside the layer's block, so that they outlive it and a late callback would still
  // find them.
  Sending watched, in_flight;
  {
    auto layer = session_bus_notifications();
    watched.start(*layer, {"t", "b", ""});
    ASSERT_TRUE(watched.wait_sent());
    // Not waited for, so the layer is dropped while this call may still be open.
    in_flight.start(*layer, {"t", "b", ""});
  }
  // Neither answers once the layer is gone (and nothing is left behind).
  server.click(watched.server_id());
  EXPECT_TRUE(watched.responses.items().empty());
  // Either outcome is allowed, since the answer may just have come in before the layer ended, but
  // no more than one.
  EXPECT_LE(in_flight.sent.items().size(), 1u);
  EXPECT_TRUE(in_flight.responses.items().empty());
}

TEST(SessionBusNotifications, ABusThatNeverAnswersDoesNotHoldTheEnd) {
  // A socket that takes connections and never says a word.
  testing::TempDir folder;
  const std::string socket_path = (folder.path() / "bus").string();
  int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The structure was zeroed above and at most its size less one is copied, so the path stays
  // terminated.
  std::strncpy(address.sun_path, socket_path.c_str(), sizeof(address.sun_path) - 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + socket_path).c_str(), 1);

  auto layer = session_bus_notifications();
  Sending stuck;
  stuck.start(*layer, {"t", "b", ""});
  // The layer is connecting: its end comes while it waits for an answer.
  pollfd waiting{listener, POLLIN, 0};
  // The listener becomes readable when a connection is pending, which is the sign that the layer
  // has begun to connect.
  ASSERT_EQ(::poll(&waiting, 1, 5000), 1);
  int connection = ::accept(listener, nullptr, nullptr);
  ASSERT_GE(connection, 0);
  // Runs on another thread so that an end that hangs shows up as a wait running out. The pointer
  // is moved in, which makes this reset drop the test's only reference.
  auto dropped =
      std::async(std::launch::async, [layer = std::move(layer)]() mutable { layer.reset(); });
  EXPECT_EQ(dropped.wait_for(5s), std::future_status::ready) << "the layer's end waited on the bus";
  // The connection stays open until the drop is finished; closing it earlier could itself release
  // a layer stuck on the bus and hide the problem.
  dropped.wait();
  ::close(connection);
  ::close(listener);
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

}  // namespace
}  // namespace quorvel::desktop
