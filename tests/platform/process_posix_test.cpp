// Interrupts held by the POSIX platform layer: a signal that would end the
// run takes effect only when they are released.
#include <gtest/gtest.h>

#include <csignal>

#include "platform/process.h"

namespace {

volatile std::sig_atomic_t signals_seen = 0;

TEST(HoldInterrupts, InterruptSignalsTakeEffectOnlyWhenReleased) {
  for (const int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
    signals_seen = 0;
    const auto previous = std::signal(signal_number, [](int) { signals_seen = signals_seen + 1; });
    platform::hold_interrupts();
    std::raise(signal_number);
    EXPECT_EQ(signals_seen, 0) << "signal " << signal_number;
    platform::release_interrupts();
    EXPECT_EQ(signals_seen, 1) << "signal " << signal_number;
    std::signal(signal_number, previous);
  }
}

}  // namespace
