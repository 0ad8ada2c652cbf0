// Pattern matching over PCRE2: POSIX-style tests for rule conditions, and
// Perl-compatible substitution with group references and request variables.
#ifndef QUORVANEL_REGEXP_H
#define QUORVANEL_REGEXP_H
#ifndef PCRE2_CODE_UNIT_WIDTH
#define PCRE2_CODE_UNIT_WIDTH 8
#endif
#include <cstddef>
#include <map>
#include <pcre2.h>
#include <string>

class Filebuf;

// Handle of a pattern compiled through PCRE2's POSIX interface. Only pointers
// cross this header and only regexp.cc looks inside. The tag is the one the C
// library's <regex.h> gives its own regex_t, so units that also include that
// header (GoogleTest does) still compile; the block behind it is PCRE2's, so
// such a unit must not hand it to the C library's regexec.
struct re_pattern_buffer;
typedef struct re_pattern_buffer regex_t;

// A compiled substitution pattern.
struct regex_sub_t {
    pcre2_code* code;
    int jit;  // 1 when JIT-compiled; otherwise the interpreter matches it
};

// One match: the whole match's offsets and the captured texts
// (index 0 the whole match, k group k, NULL-terminated).
struct regmatch_sub_t {
    int start;
    int end;
    int count;
    const char** substrings;
};

// flags: 1 (REG_ICASE) matches without case. NULL when the pattern does not compile.
regex_t* reg_compile(const char* pattern, int flags);
// 0 when the text matches anywhere.
int reg_exec(regex_t* pattern, const char* text);
// The same over length bytes that may hold NUL bytes (a body, not a text).
int reg_exec_bytes(regex_t* pattern, const char* data, size_t length);
void reg_free(regex_t* pattern);

// options: the classic PCRE option bits (caseless 1, multiline 2, dot matches
// newline 4, extended 8, ...). NULL when the pattern does not compile or an
// option has no counterpart.
regex_sub_t* reg_sub_compile(const char* pattern, int options);
// The first match in the text up to its first NUL, or NULL.
regmatch_sub_t* reg_sub_exec(regex_sub_t* sub, char* subject);
// New heap text: the template with request variables, "$0".."$9", "$$" and
// backslash escapes expanded for this match. Names missing from the map are
// added to it with an empty value.
char* reg_sub_parse(regmatch_sub_t* match, const char* templ, std::map<std::string, std::string>& variables);
// Replaces every match in the buffer by the expanded template (NULL or empty
// removes them); returns the number of matches.
int reg_replace(Filebuf* buffer, regex_sub_t* sub, const char* templ,
                std::map<std::string, std::string>& variables);
void reg_sub_free(regex_sub_t* sub);
void reg_sub_match_free(regmatch_sub_t* match);

#endif
