// Streaming HTML tokenizer: the scan over arriving bytes, nesting of closed
// tags, per-tag callbacks and the tag-text parser.
#include "hstream.h"
#include "fatal.h"
#include "hash.h"
#include "log.h"
#include "mem.h"
#include "misc.h"
#include <cstdlib>
#include <cstring>
#include <strings.h>

namespace {

// Callback records are few; 16 buckets keep lookups short.
constexpr int CALLBACK_BUCKETS = 16;

template <class T>
T* record_new(const char* function) {
    auto* record = static_cast<T*>(xmalloc(sizeof(T)));
    if (!record) FATAL_ALLOC(function, sizeof(T));
    return record;
}

char* token_copy(const char* bytes, unsigned from, unsigned to) {
    char* copy = xstrndup(bytes + from, to - from);
    if (!copy) FATAL_ALLOC("htmlstream_tag_parse", to - from + 1);
    return copy;
}

// Appends a run to a text node, growing its text geometrically.
void node_text_append(htmlstream_node* node, const char* bytes, unsigned length) {
    unsigned want = node->text_length + length + 1;
    if (want > node->text_room) {
        unsigned room = node->text_room ? node->text_room : 64;
        while (room < want) room = room > 0x7fffffffu ? want : room * 2;
        char* grown = static_cast<char*>(xrealloc(node->text, room));
        if (!grown) FATAL_ALLOC("node_text_append", room);
        node->text = grown;
        node->text_room = room;
    }
    memcpy(node->text + node->text_length, bytes, length);
    node->text_length += length;
    node->text[node->text_length] = 0;
}

// Bytes of a run up to the first NUL: node texts are C strings.
unsigned run_length(const char* bytes, unsigned length) {
    const void* nul = memchr(bytes, 0, length);
    return nul ? static_cast<unsigned>(static_cast<const char*>(nul) - bytes) : length;
}

}  // namespace

HTMLStream::HTMLStream() = default;

HTMLStream::~HTMLStream() {
    if (callbacks) hash_destroy(callbacks);
    htmlstream_tree_free(root);
}

int HTMLStream::Callback(const char* name, htmlstream_callback_t function, void* data) {
    if (!name) return 0;
    if (!callbacks) callbacks = hash_create(CALLBACK_BUCKETS);
    if (hash_search(callbacks, name)) return 0;
    auto* record = record_new<htmlstream_callback>("Callback");
    record->function = function;
    record->data = data;
    hash_insert(callbacks, name, record);
    return 1;
}

void HTMLStream::node_link(htmlstream_node* node) {
    if (!current) {
        root = node;
    } else {
        current->next = node;
        node->prev = current;
    }
    current = node;
    if (!callbacks || !node->tag || !node->tag->name) return;
    HASH_ENTRY* entry = hash_search(callbacks, node->tag->name);
    if (!entry) return;
    auto* record = static_cast<htmlstream_callback*>(entry->value);
    if (record->function) record->function(this, node, record->data);
}

// Closes the text run from after mark (from the first byte while mark is 0)
// up to, not including, end.
void HTMLStream::run_close(unsigned end) {
    unsigned start = mark == 0 ? 0 : mark + 1;
    if (end <= start) return;
    const char* run = text.data + start;
    unsigned length = run_length(run, end - start);
    if (isempty(run, length)) return;
    if (current && current->text) {
        node_text_append(current, run, length);
        return;
    }
    auto* node = record_new<htmlstream_node>("run_close");
    node_text_append(node, run, length);
    node_link(node);
}

void HTMLStream::tag_open(unsigned end) {
    auto* node = record_new<htmlstream_node>("tag_open");
    node->tag = htmlstream_tag_parse(text.data + mark, end - mark + 1);
    node_link(node);
}

// A closing tag moves the run from its match M to the end of the list under
// the node before M; the walk back is cut short once it meets a subtree as
// deep as the cap, so the tree never grows deeper, and once the document has
// used up its walking allowance.
void HTMLStream::tag_close(unsigned end) {
    const char* name = text.data + mark + 2;
    size_t length = end - mark - 2;
    int deepest = 0;
    htmlstream_node* match = nullptr;
    // The allowance grows with the position of the close, not with what has
    // arrived, so the tree does not depend on how the body was split.
    const unsigned long long allowed =
        (unsigned long long)HTMLSTREAM_WALK_PER_BYTE * (end + 1ull) + HTMLSTREAM_WALK_ALLOWANCE;
    for (htmlstream_node* n = current; n; n = n->prev) {
        if (++walk_steps_ > allowed) return;
        if (n->depth > deepest) deepest = n->depth;
        if (deepest > HTMLSTREAM_MAX_DEPTH) {
            if (!limit_logged_) putlog(LOG_WARNING, "HTML nesting limit %d reached", HTMLSTREAM_MAX_DEPTH);
            limit_logged_ = true;
            return;
        }
        if (n->tag && n->tag->name && strncasecmp(n->tag->name, name, length) == 0 &&
            strlen(n->tag->name) >= length) {
            match = n;
            break;
        }
    }
    if (!match) return;
    htmlstream_node* parent = match->prev;
    if (!parent || parent->children) return;
    parent->depth = deepest + 1;
    parent->children = match;
    parent->next = nullptr;
    match->prev = nullptr;
    for (htmlstream_node* n = match; n; n = n->next) n->parent = parent;
    current = parent;
}

unsigned HTMLStream::Add(const char* bytes, unsigned length) {
    bool final = bytes == nullptr;
    if (!final && length) text.Add(bytes, length);
    // The end of the document reads whatever follows the last marker as
    // markup, comments included.
    if (final) in_comment = 0;
    limit_logged_ = false;
    const unsigned size = text.size;
    bool last_marked = false;
    for (unsigned i = mark; i < size; i++) {
        const char* t = text.data;
        char c = t[i];
        last_marked = false;
        if (in_comment) {
            if (c == '>' && i > 0 && t[i - 1] == '-') in_comment = 0;
            continue;
        }
        if (c == '<') {
            if (!final) {
                // Wait until the four bytes after it tell whether a comment opens.
                if (i + 4 >= size) break;
                if (memcmp(t + i, "<!--", 4) == 0) {
                    in_comment = 1;
                    continue;
                }
            }
            run_close(i);
            mark = i;
            last_marked = true;
            continue;
        }
        if (c == '>' && t[mark] == '<') {
            if (i > mark + 1 && t[mark + 1] == '/')
                tag_close(i);
            else
                tag_open(i);
            mark = i;
            last_marked = true;
        }
    }
    if (final && size > 0 && !last_marked) run_close(size);
    return text.size;
}

htmlstream_tag* htmlstream_tag_parse(const char* bytes, unsigned length) {
    if (!bytes || length <= 1) return nullptr;
    auto* tag = record_new<htmlstream_tag>("htmlstream_tag_parse");
    htmlstream_attribute** tail = &tag->attributes;
    const unsigned none = ~0u;
    unsigned ns = none, ne = none, vs = none, ve = none;
    bool quoted = false;
    for (unsigned p = 1; p < length; p++) {
        char c = bytes[p];
        bool separator;
        if (c == '"') {
            quoted = !quoted;
            if (quoted) continue;
            separator = true;
        } else if (c == ' ' || c == '=' || c == '>') {
            if (quoted) continue;
            separator = true;
        } else {
            separator = false;
        }
        if (!separator) {
            if (ns == none)
                ns = p;
            else if (ne != none && vs == none)
                vs = p;
            continue;
        }
        if (ns != none && ne == none) ne = p;
        if (vs != none && ve == none) ve = p;
        if (!tag->name) {
            if (ne != none) {
                tag->name = token_copy(bytes, ns, ne);
                ns = ne = none;
            }
        } else if (ve != none) {
            auto* attribute = record_new<htmlstream_attribute>("htmlstream_tag_parse");
            attribute->name = token_copy(bytes, ns, ne);
            attribute->value = token_copy(bytes, vs, ve);
            *tail = attribute;
            tail = &attribute->next;
            ns = ne = vs = ve = none;
        }
    }
    if (!tag->name) {
        htmlstream_tag_free(tag);
        return nullptr;
    }
    return tag;
}

void htmlstream_tag_free(htmlstream_tag* tag) {
    if (!tag) return;
    htmlstream_attribute* a = tag->attributes;
    while (a) {
        htmlstream_attribute* next = a->next;
        free(a->name);
        free(a->value);
        free(a);
        a = next;
    }
    free(tag->name);
    free(tag);
}

// Siblings are freed in a loop; recursion only descends, at most the nesting
// cap deep.
void htmlstream_tree_free(htmlstream_node* node) {
    while (node) {
        htmlstream_node* next = node->next;
        htmlstream_tree_free(node->children);
        htmlstream_tag_free(node->tag);
        free(node->text);
        free(node);
        node = next;
    }
}
