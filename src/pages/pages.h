// The built-in pages: every template the proxy can answer with when no
// configured entry supplies one.
#ifndef QUORVANEL_PAGES_H
#define QUORVANEL_PAGES_H
#include <cstdint>

struct BUILTIN_PAGE {
    const char* name;     // compared without case; the first row wins
    const char* content;  // bytes, not necessarily text
    const char* mime;
    int32_t size;         // -1: the content's text length, else the byte count
    int32_t parse;        // 1: expand request variables
};

// Ends with a row whose name is NULL.
extern const BUILTIN_PAGE PAGES[];

// The row of that name, or NULL.
const BUILTIN_PAGE* page_find(const char* name);
// The row's byte count.
uint32_t page_size(const BUILTIN_PAGE* page);

#endif
