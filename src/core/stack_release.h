// Gives back the pages of a thread's stack that lie below its current frame.
// A worker that served a deep request (a regular expression, a parser, an
// authentication library) keeps every stack page it touched resident for as
// long as it lives; while it waits for a quiet client or its next
// connection, none of those pages hold anything.
#ifndef QUORVANEL_STACK_RELEASE_H
#define QUORVANEL_STACK_RELEASE_H

#include <cstddef>
#include <cstdint>

// Bytes kept below the caller's frame: the releasing call's own frames.
constexpr size_t STACK_KEPT_BELOW = 4096;

struct StackRange {
    uintptr_t begin = 0;
    uintptr_t end = 0;  // begin == end: nothing to give back
};

// The whole pages of the stack [low, high) that lie at least `kept` bytes
// below `frame`; none when the frame is not on that stack.
StackRange stack_unused_range(uintptr_t low, uintptr_t high, uintptr_t frame, size_t page, size_t kept);

// Gives back the calling thread's stack pages below its caller's frame
// (they come back zeroed when the stack grows into them again). False, and
// nothing done, for a thread whose stack bounds are not known, such as the
// main thread, whose stack the system grows on demand.
bool stack_unused_release();

#endif
