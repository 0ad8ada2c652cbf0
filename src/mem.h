// Allocation wrappers: zero-filled blocks, logged failures, fatal on size 0.
#ifndef QUORVANEL_MEM_H
#define QUORVANEL_MEM_H
#include <cstddef>

void* xmalloc(unsigned size);
void* xrealloc(void* block, unsigned size);
char* xstrdup(const char* text);
char* xstrndup(const char* text, unsigned n);
[[noreturn]] void out_of_memory();

#endif
