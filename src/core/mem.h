// Allocation wrappers: zero-filled blocks, logged failures, fatal on size 0.
#ifndef QUORVANEL_MEM_H
#define QUORVANEL_MEM_H
#include <cstddef>

// New zero-filled block; NULL (logged) when memory runs out.
void* xmalloc(unsigned size);
// Resizes a block; zero-fills only a block it creates from NULL. On failure
// returns NULL (logged) and the old block stays valid.
void* xrealloc(void* block, unsigned size);
// Heap copy; NULL gives NULL.
char* xstrdup(const char* text);
// Heap copy of at most n characters, always terminated; NULL gives "".
char* xstrndup(const char* text, unsigned n);
// The handler for failed object allocations (std::set_new_handler); aborts.
[[noreturn]] void out_of_memory();
// Timer callback: gives the allocator's free memory back to the system, so a
// quiet daemon stays small after busy times. Run from the housekeeping timer
// alone, never by exiting workers: a burst of them trimming at once held the
// arena locks every other thread needed for many seconds.
void memory_return(void* unused);
constexpr int MEMORY_RETURN_INTERVAL = 5;  // seconds

#endif
