// String helpers shared by every unit: bounded copies, case-blind search,
// string arrays, command-line splitting, HTML escaping and small conversions.
#include "misc.h"
#include "fatal.h"
#include "filebuf.h"
#include "mem.h"
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <openssl/evp.h>

namespace {

// Line length of text rendered as HTML; until a configuration sets it, 0
// inserts no breaks.
std::atomic<int> html_linelength{0};

// Hands a buffer's bytes over as a right-sized heap string and empties it.
char* filebuf_take_text(Filebuf& buf) {
    // The single NUL byte added here ends the text, so a buffer that received nothing still comes
    // out as an empty string.
    buf.Add("", 1);
    buf.Shorten();
    char* text = buf.data;
    // The block now belongs to the caller, so the buffer must stop referring to it before it goes
    // out of scope.
    buf.data = nullptr;
    buf.size = buf.allocated = 0;
    return text;
}

// Grows a string array by one slot and stores the part in it; the array
// always stays NULL-terminated. Running out of memory here is fatal because
// callers cannot use a partial list.
char** array_push(char** array, int* count, char* part, const char* function) {
    // Room for the parts held, the new one and the closing NULL: with two parts stored, four slots
    // are requested. The array takes ownership of the part, which array_free later frees.
    unsigned want = (unsigned)(sizeof(char*) * (*count + 2));
    char** grown = static_cast<char**>(xrealloc(array, want));
    if (!grown) FATAL_ALLOC(function, want);
    grown[(*count)++] = part;
    grown[*count] = nullptr;
    return grown;
}

char* heap_copy(const char* text, unsigned length, const char* function) {
    char* copy = xstrndup(text, length);
    if (!copy) FATAL_ALLOC(function, length + 1);
    return copy;
}

}  // namespace

// ---- bounded strings ------------------------------------------------------

char* s_strncpy(char* dest, const char* src, unsigned n) {
    // n is the full size of dest, terminator included: with n = 4, "hello" becomes "hel". A NULL
    // src gives an empty string, and n = 0 leaves dest untouched.
    if (n == 0) return dest;
    unsigned i = 0;
    if (src)
        for (; i + 1 < n && src[i]; i++) dest[i] = src[i];
    dest[i] = 0;
    return dest;
}

// Unlike strncat, n is the whole size of dest and not the room left: "ab" plus "cdef" with n = 5
// gives "abcd".
char* s_strncat(char* dest, const char* src, unsigned n) {
    // A zero-sized buffer has no room even for the terminator.
    if (n == 0) return dest;
    // The scan stops at n - 1, so a dest without a terminator in its n bytes is cut there instead
    // of being read past its end.
    unsigned len = (unsigned)strnlen(dest, n - 1);
    if (src)
        for (; len + 1 < n && *src; len++) dest[len] = *src++;
    dest[len] = 0;
    return dest;
}

unsigned s_strnlen(const char* text, unsigned n) {
    if (!text || n == 0) return 0;
    return (unsigned)strnlen(text, n);
}

// Replaces every old_char in place, except that a new_char of 0 cuts the text at the first match.
void s_strip_char(char* text, char old_char, char new_char) {
    if (!text) return;
    for (; *text; text++) {
        if (*text != old_char) continue;
        *text = new_char;
        // The loop would otherwise step over the terminator just written and go on through the
        // cut-off tail.
        if (new_char == 0) return;
    }
}

// Tries the needle at each position in turn and returns a pointer into the haystack itself, not a
// copy. An empty needle matches at the start, but an empty haystack gives NULL whatever the needle
// is.
char* s_strcasestr(const char* haystack, const char* needle) {
    if (!haystack || !needle || !*haystack) return nullptr;
    size_t len = strlen(needle);
    for (const char* p = haystack; *p; p++)
        if (strncasecmp(p, needle, len) == 0) return const_cast<char*>(p);
    return nullptr;
}

// The text must not lie inside the heap string, because it is copied only after the reallocation,
// which may have moved the block.
char* string_append(char* heap, const char* text) {
    size_t old = heap ? strlen(heap) : 0;
    size_t add = text ? strlen(text) : 0;
    unsigned want = (unsigned)(old + add + 1);
    char* grown = static_cast<char*>(xrealloc(heap, want));
    if (!grown) FATAL_ALLOC("string_append", want);
    if (add) memcpy(grown + old, text, add);
    grown[old + add] = 0;
    return grown;
}

// The cast matters for bytes above 127: where char is signed they would reach tolower as negative
// values, which it does not accept.
void string_tolower(char* text) {
    if (!text) return;
    for (; *text; text++) *text = (char)tolower((unsigned char)*text);
}

// Spaces and control characters count as empty, so " \t" is empty while " a" is not. Looks at no
// more than n bytes and stops early at a NUL.
bool isempty(const char* text, unsigned n) {
    if (!text) return true;
    for (unsigned i = 0; i < n && text[i]; i++)
        if (isgraph((unsigned char)text[i])) return false;
    return true;
}

bool isip(const char* text) {
    if (!text || !*text) return false;
    int dots = 0;
    for (; *text; text++) {
        if (*text == '.') dots++;
        else if (!isdigit((unsigned char)*text)) return false;
    }
    return dots == 3;
}

// Returns the number of bytes copied and writes no terminator, so the caller must use that count
// and supply at least strlen(text) bytes of room.
int signed_to_unsigned_char(const char* text, unsigned char* out) {
    if (!text) return 0;
    int n = 0;
    for (; text[n]; n++) out[n] = (unsigned char)text[n];
    return n;
}

// Gives 2 to the power n by doubling, so n = 10 yields 1024 and n of 0 or less yields 1. Shifting
// an unsigned value keeps the doubling defined when bits leave the top.
int xpow(int n) {
    uint32_t value = 1;
    for (int i = 0; i < n; i++) value <<= 1;
    return (int)value;
}

// ---- string arrays ---------------------------------------------------------

int array_length(char** array) {
    int n = 0;
    if (array)
        while (array[n]) n++;
    return n;
}

// The closing NULL is the only mark of the array's end, so each slot before it must hold its own
// heap string.
void array_free(char** array) {
    if (!array) return;
    for (char** slot = array; *slot; slot++) free(*slot);
    free(array);
}

// Separators go between parts only: "a" and "b" with ',' give "a,b". A NULL or empty array gives
// an empty heap string.
char* array_merge(char** array, char separator) {
    Filebuf buf;
    if (array) {
        for (int i = 0; array[i]; i++) {
            if (i) buf.Add(&separator, 1);
            buf.Add(array[i], (unsigned)strlen(array[i]));
        }
    }
    return filebuf_take_text(buf);
}

// Runs of separators count as one and those at the ends are ignored: "a,,b," split at ',' gives
// "a" and "b". NULL text returns NULL and not an array.
char** string_break(const char* text, char separator) {
    if (!text) return nullptr;
    char** array = nullptr;
    int count = 0;
    const char* p = text;
    while (*p) {
        while (*p && *p == separator) p++;
        const char* start = p;
        while (*p && *p != separator) p++;
        if (p > start)
            array = array_push(array, &count, heap_copy(start, (unsigned)(p - start), "string_break"),
                               "string_break");
    }
    // Text that is empty or all separators still yields one empty string, so callers with non-NULL
    // text can read the first slot.
    if (count == 0) array = array_push(array, &count, heap_copy("", 0, "string_break"), "string_break");
    return array;
}

// Splits at spaces outside quotes. Quotes group characters but do not end a word, so a"b c"d is
// the single word ab cd; a backslash escapes only outside quotes and is an ordinary character
// within them.
char** cmdline_parse(const char* text) {
    int count = 0;
    char** array = static_cast<char**>(xmalloc(sizeof(char*)));
    if (!array) FATAL_ALLOC("cmdline_parse", (unsigned)sizeof(char*));
    if (!text || !*text) return array;

    const unsigned kWordMax = 255;  // a word keeps at most this many characters
    char word[256];
    unsigned length = 0;
    bool in_double = false, in_single = false, escaped = false, new_word = false;

    // Words without characters are dropped, so a pair of empty quotes adds no entry.
    auto store = [&]() {
        if (length == 0) return;
        array = array_push(array, &count, heap_copy(word, length, "cmdline_parse"), "cmdline_parse");
        length = 0;
    };
    // A space only sets new_word; the word before it is stored when the next character arrives.
    // Characters past the 255th are discarded while parsing goes on.
    auto literal = [&](char c) {
        if (new_word) {
            store();
            new_word = false;
        }
        if (length < kWordMax) word[length++] = c;
    };

    for (const char* p = text; *p; p++) {
        char c = *p;
        if (c == '\\' && !in_double && !in_single && !escaped) {
            escaped = true;
        } else if (escaped) {
            literal(c);
            escaped = false;
        } else if (c == '"' && !in_single) {
            in_double = !in_double;
        } else if (c == '\'' && !in_double) {
            in_single = !in_single;
        } else if (c == ' ' && !in_double && !in_single) {
            new_word = true;
        } else {
            literal(c);
        }
    }
    // No later character comes to push out the last word, so it is stored here.
    store();
    return array;
}

// Accepts any node of the list: it walks back to the head first, then frees forwards, reading next
// before the node is gone.
void stack_free(STACK_T* list) {
    if (!list) return;
    while (list->prev) list = list->prev;
    while (list) {
        STACK_T* next = list->next;
        FATAL_ASSERT(list->text, "stack_free");
        free(list->text);
        free(list);
        list = next;
    }
}

// ---- text conversion -------------------------------------------------------

void html_linelength_set(int length) { html_linelength.store(length, std::memory_order_relaxed); }

char* string_to_html(const char* text, int flags) {
    // The flags must equal TOHTML_BREAKS exactly; combined with another flag, long words are left
    // unbroken.
    int linelength = flags == TOHTML_BREAKS ? html_linelength.load(std::memory_order_relaxed) : 0;
    return string_to_html_width(text, flags, linelength);
}

char* string_to_html_width(const char* text, int flags, int linelength) {
    static const char kRegexSpecial[] = "';.?/\\[]{}()+*|$";
    Filebuf buf;
    bool break_words = flags == TOHTML_BREAKS && linelength > 0;
    int run = 0;
    for (const char* p = text ? text : ""; *p; p++) {
        char c = *p;
        // c is never NUL inside this loop, which matters because strchr would also match the
        // terminator of the list.
        if ((flags & TOHTML_REGEX) && strchr(kRegexSpecial, c)) {
            buf.Add("\\", 1);
            buf.Add(&c, 1);
        } else if (c == '"') {
            buf.Add("&quot;", 6);
        } else if (c == '<') {
            buf.Add("&lt;", 4);
        } else if (c == '>') {
            buf.Add("&gt;", 4);
        } else if (c == '&') {
            buf.Add("&amp;", 5);
        } else if ((flags & TOHTML_BREAKS) && c == '\n') {
            buf.Add("<br>", 4);
        } else if ((flags & TOHTML_NBSP) && c == ' ') {
            buf.Add("&nbsp;", 6);
        } else {
            buf.Add(&c, 1);
        }
        if (!break_words) continue;
        if (c == ' ') run = 0;
        // Counts source characters, so an entity such as &amp; counts as one. With a length of 5,
        // "abcdefgh" becomes "abcde<br>fgh"; a space restarts the count and is itself the first of
        // the new run.
        if (++run % linelength == 0) buf.Add("<br>", 4);
    }
    return filebuf_take_text(buf);
}

// Returns a heap string for the caller to free. Units are powers of 1024 with one decimal: 1536
// gives "1.5 KB".
char* filesize(uint64_t bytes) {
    char text[32];  // room for the largest 64-bit size in GB
    if (bytes > 1073741823u)
        snprintf(text, sizeof text, "%.1f GB", bytes / 1073741824.0);
    else if (bytes > 1048575u)
        snprintf(text, sizeof text, "%.1f MB", bytes / 1048576.0);
    else if (bytes < 1024u)
        snprintf(text, sizeof text, "%.1f B", (double)bytes);
    else
        snprintf(text, sizeof text, "%.1f KB", bytes / 1024.0);
    return xstrdup(text);
}

// Turns a listing such as "-rwxr-xr-x" into mode bits, here 0x1ed (octal 755). The first
// character, the file type, is ignored, and text shorter than ten characters gives 0.
int mode_parse(const char* text) {
    struct Bit {
        int position;
        char letter;
        int bits;
    };
    static const Bit kBits[] = {
        {1, 'r', 0x100}, {2, 'w', 0x80}, {3, 'x', 0x40}, {3, 's', 0x840},
        {4, 'r', 0x20},  {5, 'w', 0x10}, {6, 'x', 0x8},  {6, 'S', 0x408},
        {7, 'r', 0x4},   {8, 'w', 0x2},  {9, 'x', 0x1},  {9, 't', 0x201},
    };
    if (!text || strnlen(text, 10) < 10) return 0;
    int mode = 0;
    for (const Bit& bit : kBits)
        if (text[bit.position] == bit.letter) mode |= bit.bits;
    return mode;
}

void md5_bytes(const char* bytes, size_t length, char* out) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digest_length = 0;
    if (!EVP_Digest(bytes, length, digest, &digest_length, EVP_md5(), nullptr) || digest_length != 16) {
        strcpy(out, "0");
        return;
    }
    // Each call writes two digits and a NUL, which the next pair overwrites; hence the size of 3.
    for (unsigned i = 0; i < 16; i++) snprintf(out + 2 * i, 3, "%02x", digest[i]);
    out[32] = 0;
}

void md5_string(const char* text, char* out) {
    const char* input = text ? text : "";
    md5_bytes(input, strlen(input), out);
}
