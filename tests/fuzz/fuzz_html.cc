// Fuzz target: HTML bodies as origin servers send them, fed to the tokenizer
// in pieces whose sizes come from the input, with a tag callback registered.
// The tree must stay linked, within the nesting cap, and the same as when the
// whole body arrives at once.
#include "hstream.h"
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

void require(bool condition) {
    if (!condition) abort();
}

void count_tag(HTMLStream*, htmlstream_node* node, void* data) {
    require(node->tag && node->tag->name);
    for (htmlstream_attribute* a = node->tag->attributes; a; a = a->next) require(a->name && a->value);
    ++*static_cast<unsigned*>(data);
}

// Checks the links below first and returns the tree as text.
std::string tree_check(const htmlstream_node* first, const htmlstream_node* parent, int level) {
    require(level <= HTMLSTREAM_MAX_DEPTH + 2);
    std::string out;
    const htmlstream_node* prev = nullptr;
    for (const htmlstream_node* n = first; n; prev = n, n = n->next) {
        require(n->prev == prev && n->parent == parent);
        require(!(n->text && n->tag));
        out += n->text ? n->text : n->tag ? n->tag->name : "?";
        out += '\x01';
        if (n->children) out += "(" + tree_check(n->children, n, level + 1) + ")";
    }
    return out;
}

std::string parse(const uint8_t* data, size_t size, size_t piece, unsigned* announced) {
    HTMLStream stream;
    for (const char* name : {"a", "img", "link", "script", "A"}) stream.Callback(name, count_tag, announced);
    for (size_t from = 0; from < size; from += piece) {
        size_t n = size - from < piece ? size - from : piece;
        stream.Add(reinterpret_cast<const char*>(data) + from, static_cast<unsigned>(n));
    }
    stream.Add(nullptr, 0);
    require(stream.text.size == size);
    return tree_check(stream.root, nullptr, 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    // The first byte chooses the piece size; the rest is the body.
    size_t piece = 1 + data[0] % 64;
    data++, size--;
    unsigned whole_count = 0, split_count = 0;
    std::string whole = parse(data, size, size ? size : 1, &whole_count);
    std::string split = parse(data, size, piece, &split_count);
    require(whole == split && whole_count == split_count);

    if (htmlstream_tag* tag = htmlstream_tag_parse(reinterpret_cast<const char*>(data), static_cast<unsigned>(size))) {
        require(tag->name != nullptr);  // empty when the name starts with a NUL byte
        htmlstream_tag_free(tag);
    }
    return 0;
}
