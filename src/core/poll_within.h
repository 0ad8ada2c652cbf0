// A bounded wait for something that can only be tried, such as a lock held
// by a thread that may have crashed or asserted.
#ifndef QUORVANEL_POLL_WITHIN_H
#define QUORVANEL_POLL_WITHIN_H
#include <functional>

// Calls `attempt` until it returns true, every few milliseconds, for at most
// `bound_ms`. Whether it succeeded. Polled rather than waited on with a
// deadline, so that a jump of the clock cannot stretch the bound.
bool poll_within(long bound_ms, const std::function<bool()>& attempt);

#endif
