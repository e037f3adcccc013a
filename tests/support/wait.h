// Waiting on a condition while the default main context runs, with a
// deadline, so that a fault fails fast and a slow machine does not flake.
#pragma once

#include <chrono>
#include <functional>

// Iterates the default main context until @condition holds (TRUE) or the
// deadline passes (FALSE). The context wakes at least every few
// milliseconds, so a condition that another thread or process changes is
// seen too. The deadline is multiplied by AUDIOD_TEST_TIMEOUT_SCALE when set
// (slow runs such as valgrind's).
bool wait_until(const std::function<bool()> &condition,
                std::chrono::milliseconds timeout = std::chrono::seconds(20));

// Runs every source of the default main context that is ready now.
void drain_main_context();
