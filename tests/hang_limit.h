// How long a test waits for what must come (a reply, an event, a thread's step): a limit for a hang,
// which a pass never waits out. It holds on an eighth of a core of a busy machine, where what takes
// milliseconds may take seconds, and is scaled as the build scales each test's limit (a sanitizer's
// slowdown): a minute, in the build's own terms.
#pragma once

namespace tovtest {

#ifdef TOV_TEST_WAIT_SCALE
inline constexpr int kHangMs = 60000 * TOV_TEST_WAIT_SCALE;
#else
inline constexpr int kHangMs = 60000;
#endif

}  // namespace tovtest
