// Expansion of request-variable references.
#include "variables.h"
#include "fatal.h"
#include "filebuf.h"
#include "mem.h"
#include <cstdlib>
#include <cstring>
#include <vector>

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

namespace {

// Bounds of what a thread keeps: a node whose strings grew past
// SPARE_TEXT_MAX (a long cookie, say) is freed rather than held.
const size_t SPARE_NODES_MAX = 64;
const size_t SPARE_TEXT_MAX = 1024;

thread_local std::vector<VARIABLES::node_type> spare_nodes;

}  // namespace

void variables_recycle(VARIABLES& variables) {
    if (spare_nodes.capacity() == 0) spare_nodes.reserve(SPARE_NODES_MAX);
    while (!variables.empty()) {
        VARIABLES::node_type node = variables.extract(variables.begin());
        if (spare_nodes.size() < SPARE_NODES_MAX && node.key().capacity() <= SPARE_TEXT_MAX &&
            node.mapped().capacity() <= SPARE_TEXT_MAX)
            spare_nodes.push_back(std::move(node));
    }
}

void variables_spares_release() { std::vector<VARIABLES::node_type>().swap(spare_nodes); }

void variables_set(VARIABLES& variables, std::string_view name, std::string_view value) {
    if (spare_nodes.empty()) {
        variables[std::string(name)].assign(value.data(), value.size());
        return;
    }
    // The map looks names up as std::string: the kept node's key is the
    // lookup key, handed back when the name is there already.
    VARIABLES::node_type node = std::move(spare_nodes.back());
    spare_nodes.pop_back();
    node.key().assign(name.data(), name.size());
    node.mapped().assign(value.data(), value.size());
    auto result = variables.insert(std::move(node));
    if (result.inserted) return;
    result.position->second.assign(value.data(), value.size());
    spare_nodes.push_back(std::move(result.node));
}
