// A streaming HTML tokenizer: turns a document that arrives in pieces into a
// list-and-tree of tag and text nodes, announcing registered tags as they open.
// It knows tags, double-quoted attributes, comments and text, nothing more.
#ifndef QUORVANEL_HSTREAM_H
#define QUORVANEL_HSTREAM_H
#include "filebuf.h"

struct HASH_TABLE;

struct htmlstream_attribute {
    htmlstream_attribute* next;
    char* name;
    char* value;
};

struct htmlstream_tag {
    char* name;  // the first token as written: case kept, "/" and "!" included
    htmlstream_attribute* attributes;  // in document order
};

struct htmlstream_node {
    htmlstream_node* parent;
    htmlstream_node* prev;
    htmlstream_node* next;
    htmlstream_node* children;  // first child
    int depth;                  // height of the subtree once the node is a parent, else 0
    char* text;                 // text node: its text; tag node: NULL
    htmlstream_tag* tag;        // tag node: its tag (NULL when the tag had no name)
    // Bookkeeping of text so that appending runs stays linear.
    unsigned text_length;
    unsigned text_room;
};

// Nesting is capped so that the tree stays shallow whatever the document.
enum { HTMLSTREAM_MAX_DEPTH = 64 };
// Close matching walks back through the open nodes; a document may spend this
// many node visits per byte up to the close (plus a fixed allowance) before
// further closes stop nesting, so hostile markup cannot make it quadratic.
enum { HTMLSTREAM_WALK_PER_BYTE = 128, HTMLSTREAM_WALK_ALLOWANCE = 65536 };

struct HTMLStream;
typedef void (*htmlstream_callback_t)(HTMLStream* stream, htmlstream_node* node, void* data);

// The record stored per registered tag name.
struct htmlstream_callback {
    htmlstream_callback_t function;
    void* data;
};

struct HTMLStream {
    HASH_TABLE* callbacks = nullptr;  // tag name -> htmlstream_callback; made on first registration
    htmlstream_node* current = nullptr;  // last node appended
    unsigned mark = 0;  // last marker byte: a "<" that closed a text run or a ">" that ended a tag
    int in_comment = 0;
    Filebuf text;  // every byte received so far
    htmlstream_node* root = nullptr;

    HTMLStream();
    ~HTMLStream();
    HTMLStream(const HTMLStream&) = delete;
    HTMLStream& operator=(const HTMLStream&) = delete;

    // 1 when registered; 0 when the name already has a function (which stays).
    int Callback(const char* name, htmlstream_callback_t function, void* data);
    // Appends bytes and scans as far as they allow; Add(NULL, 0) ends the
    // document and scans the rest. Returns the bytes held.
    unsigned Add(const char* bytes, unsigned length);

private:
    void run_close(unsigned end);
    void tag_close(unsigned end);
    void tag_open(unsigned end);
    void node_link(htmlstream_node* node);
    bool limit_logged_ = false;
    unsigned long long walk_steps_ = 0;  // nodes visited by close matching so far
};

// The tag of the bytes from "<" through ">"; NULL when no name is found.
htmlstream_tag* htmlstream_tag_parse(const char* bytes, unsigned length);
void htmlstream_tag_free(htmlstream_tag* tag);
// Frees node, its children and every node after it.
void htmlstream_tree_free(htmlstream_node* node);

#endif
