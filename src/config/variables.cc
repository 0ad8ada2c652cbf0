// Expansion of request-variable references.
#include "variables.h"
#include "fatal.h"
#include "filebuf.h"
#include "mem.h"
#include <cstdlib>
#include <cstring>

namespace {

// A name is looked for within this many bytes from its opening at sign.
const size_t VARIABLE_WINDOW = 64;

std::string variables_expand(VARIABLES& variables, const char* bytes, size_t size) {
    std::string out;
    out.reserve(size);
    size_t i = 0;
    while (i < size) {
        if (bytes[i] != '@') {
            out += bytes[i++];
            continue;
        }
        if (i + 1 >= size) break;  // a lone at sign at the end is dropped
        if (bytes[i + 1] == '@') {
            out += '@';
            i += 2;
            continue;
        }
        size_t window_end = i + VARIABLE_WINDOW < size ? i + VARIABLE_WINDOW : size;
        const char* name_start = bytes + i + 1;
        const void* close = memchr(name_start, '@', window_end - (i + 1));
        size_t name_length = close ? (size_t)((const char*)close - name_start) : window_end - (i + 1);
        std::string name(name_start, name_length);
        const std::string& value = variables[name];
        if (!name.empty() && !value.empty()) out.append(value.c_str());
        // Behind the closing at sign; without one, a byte past the window.
        i += name_length + 2;
    }
    return out;
}

}  // namespace

void variables_parse(VARIABLES& variables, Filebuf* buffer) {
    std::string expanded = variables_expand(variables, buffer->data ? buffer->data : "", buffer->size);
    char* storage = nullptr;
    if (!expanded.empty()) {
        storage = static_cast<char*>(xmalloc((unsigned)expanded.size()));
        if (!storage) FATAL_ALLOC("variables_parse", (unsigned)expanded.size());
        memcpy(storage, expanded.data(), expanded.size());
    }
    free(buffer->data);
    buffer->data = storage;
    buffer->size = buffer->allocated = (uint32_t)expanded.size();
}
