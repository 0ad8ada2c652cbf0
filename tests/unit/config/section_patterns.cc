// Compiled patterns for the entry-filter tests, made apart from GoogleTest
// because PCRE's POSIX header and the C library's <regex.h> cannot meet in
// one file.
#define regex_t pcre_regex_t
#include <pcreposix.h>
#undef regex_t
#include <cstdlib>

struct re_pattern_buffer;
typedef struct re_pattern_buffer regex_t;

regex_t* test_pattern_compile(const char* pattern) {
    pcre_regex_t* compiled = static_cast<pcre_regex_t*>(calloc(1, sizeof(pcre_regex_t)));
    if (regcomp(compiled, pattern, REG_ICASE) != 0) {
        free(compiled);
        return nullptr;
    }
    return reinterpret_cast<regex_t*>(compiled);
}

void test_pattern_free(regex_t* pattern) {
    regfree(reinterpret_cast<pcre_regex_t*>(pattern));
    free(pattern);
}
