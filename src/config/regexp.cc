// Pattern matching over PCRE2: POSIX-style tests for rule conditions, and
// Perl-compatible substitution with group references and request variables.
// PCRE2's POSIX block takes another name here so that it does not clash with
// the opaque handle type of the header.
#define regex_t pcre2_posix_t
#include <pcre2posix.h>
#undef regex_t
#include "regexp.h"
#include "fatal.h"
#include "filebuf.h"
#include "log.h"
#include "mem.h"
#include "variables.h"
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace {

// Room for the whole match and 15 groups; a match with more groups is no match.
const uint32_t OVECTOR_PAIRS = 16;

pcre2_posix_t* posix_block(regex_t* pattern) {
    return reinterpret_cast<pcre2_posix_t*>(pattern);
}

void log_compile_failure(const char* pattern) {
    putlog(LOG_ERROR, "failed to compile regular expression: %s", pattern ? pattern : "(null)");
}

struct MatchDataFree {
    void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); }
};

// Compiled patterns are shared by every worker thread, but a match data block
// also holds the interpreter's backtracking frames, so each thread matches
// with its own, kept for its next match.
pcre2_match_data* match_data_of_this_thread(const char* function) {
    thread_local std::unique_ptr<pcre2_match_data, MatchDataFree> data;
    if (!data) data.reset(pcre2_match_data_create(OVECTOR_PAIRS, nullptr));
    if (!data) FATAL_ALLOC(function, (unsigned)(OVECTOR_PAIRS * 2 * sizeof(PCRE2_SIZE)));
    return data.get();
}

// Patterns are matched per request, so they run as machine code where the
// library offers it; 1 when that worked.
int pattern_jit_compile(pcre2_code* code) {
    return pcre2_jit_compile(code, PCRE2_JIT_COMPLETE) == 0 ? 1 : 0;
}

// pcre2_match's result for the text up to its NUL. JIT code runs on a small
// fixed stack; a subject that outgrows it is matched again by the
// interpreter, whose frames live on the heap, rather than read as no match.
int pattern_match(const pcre2_code* code, const char* text, pcre2_match_data* data,
                  PCRE2_SIZE length = PCRE2_ZERO_TERMINATED) {
    PCRE2_SPTR subject = reinterpret_cast<PCRE2_SPTR>(text);
    int result = pcre2_match(code, subject, length, 0, 0, data, nullptr);
    if (result == PCRE2_ERROR_JIT_STACKLIMIT)
        result = pcre2_match(code, subject, length, 0, PCRE2_NO_JIT, data, nullptr);
    return result;
}

// The classic PCRE option bits callers pass, and their PCRE2 counterparts.
struct OptionBit {
    int classic;
    uint32_t pcre2;
};
const OptionBit OPTION_BITS[] = {
    {0x0001, PCRE2_CASELESS}, {0x0002, PCRE2_MULTILINE}, {0x0004, PCRE2_DOTALL},
    {0x0008, PCRE2_EXTENDED}, {0x0010, PCRE2_ANCHORED}, {0x0020, PCRE2_DOLLAR_ENDONLY},
    {0x0040, 0},  // unknown letter escapes are errors: PCRE2 always does that
    {0x0200, PCRE2_UNGREEDY}, {0x0800, PCRE2_UTF}, {0x1000, PCRE2_NO_AUTO_CAPTURE},
};

// False when a bit has no counterpart: a pattern compiled without an option
// its rule asked for would match something else.
bool options_translate(int classic, uint32_t* translated) {
    *translated = 0;
    for (const OptionBit& bit : OPTION_BITS) {
        if (!(classic & bit.classic)) continue;
        *translated |= bit.pcre2;
        classic &= ~bit.classic;
    }
    return classic == 0;
}

// The library changed the constness of this function's parameter between
// releases; take whichever type this one declares.
template <typename List>
void substring_list_release(void (*release)(List), const char** substrings) {
    release(reinterpret_cast<List>(substrings));
}

char escaped_char(char c) {
    switch (c) {
    case 'a': return 7;
    case 'e': return 27;
    case 'f': return 12;
    case 'n': return 10;
    case 'r': return 13;
    case 't': return 9;
    default: return c;
    }
}

// Request variables of a template, expanded as every template's are.
std::string template_expand_variables(const char* templ, VARIABLES& variables) {
    Filebuf buffer;
    if (templ) buffer.Add(templ, (unsigned)strlen(templ));
    variables_parse(variables, &buffer);
    return std::string(buffer.data ? buffer.data : "", buffer.size);
}

// Dollar references and backslash escapes of an already expanded template.
std::string expand_references(const std::string& text, const regmatch_sub_t* match) {
    std::string out;
    size_t n = text.size();
    for (size_t i = 0; i < n; i++) {
        char c = text[i];
        if (c == '$') {
            if (i + 1 >= n || text[i + 1] == '$') {
                out += '$';
                i++;
                continue;
            }
            int group = (unsigned char)text[++i] - '0';
            if (group >= 0 && group < match->count && match->substrings[group]) out += match->substrings[group];
        } else if (c == '\\') {
            if (i + 1 < n) out += escaped_char(text[++i]);
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace

regex_t* reg_compile(const char* pattern, int flags) {
    pcre2_posix_t* compiled = static_cast<pcre2_posix_t*>(xmalloc(sizeof(pcre2_posix_t)));
    if (!compiled) FATAL_ALLOC("reg_compile", (unsigned)sizeof(pcre2_posix_t));
    if (!pattern || regcomp(compiled, pattern, flags) != 0) {
        log_compile_failure(pattern);
        free(compiled);
        return nullptr;
    }
    pattern_jit_compile(static_cast<pcre2_code*>(compiled->re_pcre2_code));
    return reinterpret_cast<regex_t*>(compiled);
}

int reg_exec(regex_t* pattern, const char* text) {
    // A pattern that did not compile or a missing text never matches.
    if (!pattern || !text) return REG_NOMATCH;
    // Not regexec: it matches with the one match data block stored in the
    // pattern, which two workers testing the same rule would share.
    const pcre2_code* code = static_cast<const pcre2_code*>(posix_block(pattern)->re_pcre2_code);
    return pattern_match(code, text, match_data_of_this_thread("reg_exec")) >= 0 ? 0 : REG_NOMATCH;
}

int reg_exec_bytes(regex_t* pattern, const char* data, size_t length) {
    if (!pattern || (!data && length)) return REG_NOMATCH;
    const pcre2_code* code = static_cast<const pcre2_code*>(posix_block(pattern)->re_pcre2_code);
    const char* subject = data ? data : "";
    return pattern_match(code, subject, match_data_of_this_thread("reg_exec_bytes"), length) >= 0 ? 0 : REG_NOMATCH;
}

void reg_free(regex_t* pattern) {
    FATAL_ASSERT(pattern, "reg_free");
    regfree(posix_block(pattern));
    free(pattern);
}

regex_sub_t* reg_sub_compile(const char* pattern, int options) {
    regex_sub_t* sub = static_cast<regex_sub_t*>(xmalloc(sizeof(regex_sub_t)));
    if (!sub) FATAL_ALLOC("reg_sub_compile", (unsigned)sizeof(regex_sub_t));
    uint32_t translated = 0;
    if (pattern && options_translate(options, &translated)) {
        int error = 0;
        PCRE2_SIZE error_offset = 0;
        sub->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED, translated, &error,
                                  &error_offset, nullptr);
    }
    if (!sub->code) {
        log_compile_failure(pattern);
        free(sub);
        return nullptr;
    }
    sub->jit = pattern_jit_compile(sub->code);
    return sub;
}

regmatch_sub_t* reg_sub_exec(regex_sub_t* sub, char* subject) {
    if (!sub || !subject) return nullptr;
    pcre2_match_data* data = match_data_of_this_thread("reg_sub_exec");
    // 0 is a match with more groups than the vector holds: no match here.
    int count = pattern_match(sub->code, subject, data);
    if (count <= 0) return nullptr;
    PCRE2_UCHAR** substrings = nullptr;
    if (pcre2_substring_list_get(data, &substrings, nullptr) != 0) return nullptr;
    regmatch_sub_t* match = static_cast<regmatch_sub_t*>(xmalloc(sizeof(regmatch_sub_t)));
    if (!match) FATAL_ALLOC("reg_sub_exec", (unsigned)sizeof(regmatch_sub_t));
    const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data);
    match->start = (int)ovector[0];
    match->end = (int)ovector[1];
    match->count = count;
    match->substrings = const_cast<const char**>(reinterpret_cast<char**>(substrings));
    return match;
}

char* reg_sub_parse(regmatch_sub_t* match, const char* templ, VARIABLES& variables) {
    std::string result = expand_references(template_expand_variables(templ, variables), match);
    char* text = xstrndup(result.c_str(), (unsigned)result.size());
    if (!text) FATAL_ALLOC("reg_sub_parse", (unsigned)result.size() + 1);
    return text;
}
int reg_replace(Filebuf* buffer, regex_sub_t* sub, const char* templ, VARIABLES& variables) {
    if (!buffer || !sub) return 0;
    unsigned original_size = buffer->size;
    buffer->Add("", 1);  // the bytes form one text from here on
    char* text = buffer->data;
    bool with_template = templ && *templ;
    Filebuf output;
    unsigned position = 0;
    int count = 0;
    while (regmatch_sub_t* match = reg_sub_exec(sub, text + position)) {
        output.Add(text + position, (unsigned)match->start);
        if (with_template) {
            char* replacement = reg_sub_parse(match, templ, variables);
            output.Add(replacement, (unsigned)strlen(replacement));
            free(replacement);
        }
        position += (unsigned)match->end;
        bool empty = match->start == match->end;
        reg_sub_match_free(match);
        count++;
        if (empty) {
            // Step over one byte so an empty match cannot repeat in place.
            if (text[position] == '\0') break;
            output.Add(text + position, 1);
            position++;
        }
    }
    if (count == 0) {
        buffer->Resize((int)original_size);
        return 0;
    }
    output.Add(text + position, original_size - position);
    buffer->Swap(&output);
    return count;
}

void reg_sub_free(regex_sub_t* sub) {
    if (!sub) return;
    pcre2_code_free(sub->code);  // and its JIT code
    free(sub);
}

void reg_sub_match_free(regmatch_sub_t* match) {
    if (!match) return;
    if (match->substrings) substring_list_release(pcre2_substring_list_free, match->substrings);
    free(match);
}
