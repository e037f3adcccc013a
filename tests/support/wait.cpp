// Condition waits on the default main context.
#include "wait.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include <glib.h>
#include <poll.h>

namespace {

// The deadline multiplier, at least 1.
double timeout_scale()
{
  const char *scale = g_getenv("AUDIOD_TEST_TIMEOUT_SCALE");
  double value = scale != nullptr ? g_ascii_strtod(scale, nullptr) : 1.0;
  return value >= 1.0 ? value : 1.0;
}

}  // namespace

bool wait_until(const std::function<bool()> &condition, std::chrono::milliseconds timeout,
                GMainContext *context)
{
  const gint64 deadline = g_get_monotonic_time() +
                          static_cast<gint64>(timeout.count() * 1000 * timeout_scale());
  if (context == nullptr)
    context = g_main_context_default();
  while (!condition()) {
    if (g_get_monotonic_time() >= deadline)
      return false;
    // Wakes the iteration below when nothing else does.
    GSource *tick = g_timeout_source_new(5);
    g_source_set_callback(
        tick, [](gpointer) { return G_SOURCE_REMOVE; }, nullptr, nullptr);
    g_source_attach(tick, context);
    g_main_context_iteration(context, TRUE);
    g_source_destroy(tick);
    g_source_unref(tick);
  }
  return true;
}

bool returns_within(const std::function<void()> &work, std::chrono::milliseconds timeout,
                    const std::function<void()> &rescue)
{
  std::atomic<bool> done{ false };
  std::thread thread([&] {
    work();
    done = true;
  });
  if (wait_until([&] { return done.load(); }, timeout)) {
    thread.join();
    return true;
  }
  if (rescue)
    rescue();
  if (!wait_until([&] { return done.load(); }, std::chrono::seconds(5))) {
    fprintf(stderr, "the work under test is stuck for good (a deadlock?): giving up\n");
    fflush(stderr);
    std::_Exit(EXIT_FAILURE);
  }
  thread.join();
  return false;
}

gint64 scaled_deadline(std::chrono::milliseconds timeout)
{
  return g_get_monotonic_time() + static_cast<gint64>(timeout.count() * 1000 * timeout_scale());
}

bool wait_readable(std::initializer_list<int> fds, std::chrono::milliseconds timeout)
{
  const gint64 deadline = scaled_deadline(timeout);
  std::vector<pollfd> polled;
  for (int fd : fds)
    polled.push_back({ fd, POLLIN, 0 });
  for (;;) {
    const gint64 left_ms = (deadline - g_get_monotonic_time()) / 1000;
    if (left_ms <= 0)
      return false;
    const int ready = poll(polled.data(), polled.size(), static_cast<int>(std::min<gint64>(left_ms, 1000)));
    if (ready > 0)
      return true;
    if (ready < 0 && errno != EINTR)
      return false;
  }
}

void drain_main_context()
{
  while (g_main_context_iteration(g_main_context_default(), FALSE)) {
  }
}
