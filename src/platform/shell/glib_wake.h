// A GLib source that runs the shell's main-thread queue, for the backends
// that play the main thread with a GLib main loop (GTK and the bridge).
// `wake` may be called from any thread; the source must be destroyed before
// the App it drains.
#pragma once

#include <glib.h>

#include <functional>

namespace quorvel::shell {

class GlibWake {
 public:
  GlibWake(GMainContext* context, std::function<void()> drain) : drain_(std::move(drain)) {
    static GSourceFuncs funcs = {nullptr, nullptr, &GlibWake::dispatch, nullptr, nullptr, nullptr};
    source_ = g_source_new(&funcs, sizeof(GSource));
    g_source_set_callback(source_, nullptr, this, nullptr);
    g_source_set_ready_time(source_, -1);
    g_source_attach(source_, context);
  }
  ~GlibWake() {
    g_source_destroy(source_);
    g_source_unref(source_);
  }
  GlibWake(const GlibWake&) = delete;
  GlibWake& operator=(const GlibWake&) = delete;

  void wake() { g_source_set_ready_time(source_, 0); }

 private:
  static gboolean dispatch(GSource* source, GSourceFunc, gpointer data) {
    g_source_set_ready_time(source, -1);
    static_cast<GlibWake*>(data)->drain_();
    return G_SOURCE_CONTINUE;
  }
  std::function<void()> drain_;
  GSource* source_;
};

}  // namespace quorvel::shell
