// Pattern matching over PCRE: POSIX-style tests for rule conditions, and
// Perl-compatible substitution with group references and request variables.
// PCRE's POSIX block takes another name here so that it does not clash with
// the opaque handle type of the header.
#define regex_t pcre_regex_t
#include <pcreposix.h>
#undef regex_t
#include "regexp.h"
#include "fatal.h"
#include "filebuf.h"
#include "log.h"
#include "mem.h"
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

typedef std::map<std::string, std::string> VariableMap;

// Room for the whole match and 15 groups; PCRE uses the last third as workspace.
const int OVECTOR_SIZE = 48;
// A variable reference is looked for within this many bytes from its at sign.
const size_t VARIABLE_WINDOW = 64;

pcre_regex_t* posix_block(regex_t* pattern) {
    return reinterpret_cast<pcre_regex_t*>(pattern);
}

void log_compile_failure(const char* pattern) {
    putlog(LOG_ERROR, "failed to compile regular expression: %s", pattern ? pattern : "(null)");
}

// Expands request variables written between at signs, as templates do: "@@"
// gives one at sign, a missing name expands to nothing and is added to the map.
std::string expand_variables(const std::string& text, VariableMap& variables) {
    std::string out;
    size_t n = text.size();
    size_t i = 0;
    while (i < n) {
        if (text[i] != '@') {
            out += text[i++];
            continue;
        }
        if (i + 1 >= n) break;  // a lone at sign at the very end is dropped
        if (text[i + 1] == '@') {
            out += '@';
            i += 2;
            continue;
        }
        size_t window = std::min(VARIABLE_WINDOW, n - i);
        size_t close = text.find('@', i + 1);
        size_t name_length = (close != std::string::npos && close < i + window) ? close - i - 1 : window - 1;
        std::string name = text.substr(i + 1, name_length);
        const std::string& value = variables[name];
        if (!name.empty() && !value.empty()) out.append(value.c_str());
        i += name_length + 2;
    }
    return out;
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
    pcre_regex_t* compiled = static_cast<pcre_regex_t*>(xmalloc(sizeof(pcre_regex_t)));
    if (!compiled) FATAL_ALLOC("reg_compile", (unsigned)sizeof(pcre_regex_t));
    if (!pattern || regcomp(compiled, pattern, flags) != 0) {
        log_compile_failure(pattern);
        free(compiled);
        return nullptr;
    }
    return reinterpret_cast<regex_t*>(compiled);
}

int reg_exec(regex_t* pattern, const char* text) {
    // A pattern that did not compile or a missing text never matches.
    if (!pattern || !text) return REG_NOMATCH;
    return regexec(posix_block(pattern), text, 0, nullptr, 0);
}

void reg_free(regex_t* pattern) {
    FATAL_ASSERT(pattern, "reg_free");
    regfree(posix_block(pattern));
    free(pattern);
}

regex_sub_t* reg_sub_compile(const char* pattern, int options) {
    regex_sub_t* sub = static_cast<regex_sub_t*>(xmalloc(sizeof(regex_sub_t)));
    if (!sub) FATAL_ALLOC("reg_sub_compile", (unsigned)sizeof(regex_sub_t));
    const char* error = nullptr;
    int error_offset = 0;
    if (pattern) {
        std::string copy(pattern);
        sub->code = pcre_compile(copy.c_str(), options, &error, &error_offset, nullptr);
    }
    if (!sub->code) {
        log_compile_failure(pattern);
        free(sub);
        return nullptr;
    }
    sub->study = pcre_study(sub->code, 0, &error);
    return sub;
}

regmatch_sub_t* reg_sub_exec(regex_sub_t* sub, char* subject) {
    if (!sub || !subject) return nullptr;
    int ovector[OVECTOR_SIZE];
    int count = pcre_exec(sub->code, sub->study, subject, (int)strlen(subject), 0, 0, ovector, OVECTOR_SIZE);
    if (count <= 0) return nullptr;
    const char** substrings = nullptr;
    if (pcre_get_substring_list(subject, ovector, count, &substrings) != 0) return nullptr;
    regmatch_sub_t* match = static_cast<regmatch_sub_t*>(xmalloc(sizeof(regmatch_sub_t)));
    if (!match) FATAL_ALLOC("reg_sub_exec", (unsigned)sizeof(regmatch_sub_t));
    match->start = ovector[0];
    match->end = ovector[1];
    match->count = count;
    match->substrings = substrings;
    return match;
}

char* reg_sub_parse(regmatch_sub_t* match, const char* templ, VariableMap& variables) {
    std::string expanded = expand_variables(templ ? templ : "", variables);
    std::string result = expand_references(expanded, match);
    char* text = xstrndup(result.c_str(), (unsigned)result.size());
    if (!text) FATAL_ALLOC("reg_sub_parse", (unsigned)result.size() + 1);
    return text;
}

int reg_replace(Filebuf* buffer, regex_sub_t* sub, const char* templ, VariableMap& variables) {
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
    if (sub->study) pcre_free_study(sub->study);
    pcre_free(sub->code);
    free(sub);
}

void reg_sub_match_free(regmatch_sub_t* match) {
    if (!match) return;
    if (match->substrings) pcre_free_substring_list(match->substrings);
    free(match);
}
