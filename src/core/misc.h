// String helpers shared by every unit: bounded copies, case-blind search,
// NULL-terminated string arrays, word splitting, HTML escaping, sizes, modes
// and MD5 text digests.
#ifndef QUORVANEL_MISC_H
#define QUORVANEL_MISC_H
#include <cstddef>
#include <cstdint>

struct STACK_T;

// Bounded strings. Every result is NUL-terminated within n bytes.
char* s_strncpy(char* dest, const char* src, unsigned n);
char* s_strncat(char* dest, const char* src, unsigned n);
unsigned s_strnlen(const char* text, unsigned n);
void s_strip_char(char* text, char old_char, char new_char);
char* s_strcasestr(const char* haystack, const char* needle);
// Appends text to a heap string (NULL reads as empty); the old pointer dies.
char* string_append(char* heap, const char* text);
void string_tolower(char* text);
bool isempty(const char* text, unsigned n);
bool isip(const char* text);
int signed_to_unsigned_char(const char* text, unsigned char* out);
int xpow(int n);

// String arrays: heap blocks of heap strings ending with a NULL slot.
int array_length(char** array);
void array_free(char** array);
char* array_merge(char** array, char separator);
char** string_break(const char* text, char separator);
char** cmdline_parse(const char* text);
void stack_free(STACK_T* list);

// string_to_html flags.
enum {
    TOHTML_BREAKS = 1,  // newlines as <br>; alone, also breaks long words
    TOHTML_NBSP = 2,    // spaces as &nbsp;
    TOHTML_REGEX = 4,   // characters special in script strings get a backslash
};
char* string_to_html(const char* text, int flags);
// The line length string_to_html breaks long words at, set by the general
// section in force whenever its values change; 0 breaks none.
void html_linelength_set(int length);
// string_to_html with an explicit line length for long-word breaks.
char* string_to_html_width(const char* text, int flags, int linelength);
char* filesize(uint64_t bytes);
int mode_parse(const char* text);
// out: 33 bytes, 32 lower-case hex digits and a NUL.
void md5_string(const char* text, char* out);
// The same over `length` bytes, NULs included; "0" when no digest is had.
void md5_bytes(const char* bytes, size_t length, char* out);

#endif
