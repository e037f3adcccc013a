// Waiting on a condition while the default main context runs, with a
// deadline, so that a fault fails fast and a slow machine does not flake.
#pragma once

#include <chrono>
#include <functional>
#include <initializer_list>

#include <glib.h>

// Iterates @context (by default, the default main context) until @condition
// holds (TRUE) or the deadline passes (FALSE). The context wakes at least every few
// milliseconds, so a condition that another thread or process changes is
// seen too. The deadline is multiplied by AUDIOD_TEST_TIMEOUT_SCALE when set
// (slow runs such as valgrind's).
bool wait_until(const std::function<bool()> &condition,
                std::chrono::milliseconds timeout = std::chrono::seconds(20),
                GMainContext *context = nullptr);

// Runs @work in a thread of its own, iterating the default main context
// until it returns or @timeout (scaled as above) passes. TRUE if it
// returned. If not, @rescue (when given) is called to unblock it and the
// thread is joined; a thread that stays stuck ends the process, with a
// message, rather than leaving the test to hang.
bool returns_within(const std::function<void()> &work, std::chrono::milliseconds timeout,
                    const std::function<void()> &rescue = {});

// The monotonic time (g_get_monotonic_time()) @timeout from now, scaled as
// above: a deadline for a loop that waits more than once.
gint64 scaled_deadline(std::chrono::milliseconds timeout = std::chrono::seconds(20));

// Waits until one of @fds can be read (or is closed at the other end), or
// the deadline (scaled as above) passes (FALSE). It returns as soon as one
// can, so that a test may act at the very point another process reports.
bool wait_readable(std::initializer_list<int> fds,
                   std::chrono::milliseconds timeout = std::chrono::seconds(20));

// Runs every source of the default main context that is ready now.
void drain_main_context();
