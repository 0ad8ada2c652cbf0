// Pattern matching over PCRE: POSIX-style tests for rule conditions, and
// Perl-compatible substitution with group references and request variables.
#ifndef QUORVANEL_REGEXP_H
#define QUORVANEL_REGEXP_H
#include <map>
#include <pcre.h>
#include <string>

class Filebuf;

// Handle of a pattern compiled through PCRE's POSIX interface. Only pointers
// cross this header, so it stays opaque here; the name is the same typedef the
// C library's <regex.h> declares, so units that also include that header
// (GoogleTest does) still compile.
struct re_pattern_buffer;
typedef struct re_pattern_buffer regex_t;

// A compiled substitution pattern; study may be NULL.
struct regex_sub_t {
    pcre* code;
    pcre_extra* study;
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
void reg_free(regex_t* pattern);

// options: PCRE option bits. NULL when the pattern does not compile.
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
