// FTP directory listings: one line at a time into entries (Unix columns or
// DOS columns), then pattern filtering and a stable sort over the list.
#include "dirlist.h"
#include "fatal.h"
#include "filebuf.h"
#include "log.h"
#include "mem.h"
#include "misc.h"
#include "regexp.h"
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>
#include <vector>

namespace {

// Runs of blanks that pad the listing's columns give empty words; dropping them keeps the column
// positions the parsers index by fixed.
std::vector<std::string> columns_of(const char* line) {
    std::vector<std::string> columns;
    char** words = string_break(line, ' ');
    for (int i = 0; words && words[i]; i++)
        if (words[i][0]) columns.push_back(words[i]);
    array_free(words);
    return columns;
}

// Columns before a symbolic link's arrow count; the arrow and target do not.
int column_count(const std::vector<std::string>& columns) {
    // For "lrwxrwxrwx 1 root root 4 Jan 5 10:00 a -> b" this gives 9, not 11, so a link is
    // measured by its own name alone.
    for (size_t i = 0; i < columns.size(); i++)
        if (columns[i] == "->") return int(i);
    return int(columns.size());
}

// Puts a name that contained blanks back together: from column 8 on, "my" and "file.txt" become
// "my file.txt". A first index past the end gives an empty text.
std::string joined_from(const std::vector<std::string>& columns, size_t first) {
    std::string text;
    for (size_t i = first; i < columns.size(); i++) {
        if (i > first) text += ' ';
        text += columns[i];
    }
    return text;
}

std::string cut_at_line_end(std::string text) {
    size_t end = text.find_first_of("\r\n");
    if (end != std::string::npos) text.erase(end);
    return text;
}

// Text without leading digits, such as "<DIR>", gives 0, and a value beyond 64 bits gives the
// largest one.
uint64_t size_of(const std::string& text) { return strtoull(text.c_str(), nullptr, 10); }

// The defaults matter where a format lacks a column: DOS lines leave owner and group at "0", and
// the zeroed tm supplies the fields a date format does not set.
struct Parsed {
    int type = 0;
    unsigned mode = 0;
    std::string owner = "0";
    std::string group = "0";
    uint64_t size = 0;
    struct tm tm {};
    std::string name;
};

// Needs at least four columns, which line_parse checks: date, time, size or directory mark, name.
void dos_parse(const std::vector<std::string>& columns, Parsed& entry) {
    std::string date = columns[0] + " " + columns[1];
    // Month comes first and the clock has twelve hours: "03:15PM" sets hour 15. Two-digit years 69
    // to 99 fall in the 1900s, 00 to 68 in the 2000s.
    strptime(date.c_str(), "%m-%d-%y %I:%M%p", &entry.tm);
    entry.name = cut_at_line_end(joined_from(columns, 3));
    entry.size = size_of(columns[2]);
    entry.type = strcasestr(columns[2].c_str(), "dir") ? 1 : 0;
    // DOS lines have no permission column, so files and directories alike get this fixed mode.
    entry.mode = unsigned(mode_parse("drwxr-xr-x"));
}

// Needs at least nine columns, which line_parse checks: mode, link count, owner, group, size,
// three date columns, then the name in column 8 and beyond.
void unix_parse(const std::vector<std::string>& columns, const struct tm& now, Parsed& entry) {
    std::string date = columns[5] + " " + columns[6] + " " + columns[7];
    // The eighth column holds either a clock time or a year. With a time the line names no year,
    // so the current one is filled in; with a year the time stays at midnight.
    if (columns[7].find(':') != std::string::npos) {
        strptime(date.c_str(), "%b %d %H:%M", &entry.tm);
        entry.tm.tm_year = now.tm_year;
    } else {
        strptime(date.c_str(), "%b %d %Y", &entry.tm);
    }
    std::string name = joined_from(columns, 8);
    if (columns[0][0] == 'l') {
        // The name was joined with its target, so "a -> b" is cut to "a". A name that itself
        // begins with "->" is left whole.
        size_t arrow = name.find(" ->");
        if (arrow != std::string::npos && name.compare(0, 2, "->") != 0) name.erase(arrow);
    }
    entry.name = cut_at_line_end(name);
    entry.size = size_of(columns[4]);
    entry.owner = columns[2];
    entry.group = columns[3];
    entry.mode = unsigned(mode_parse(columns[0].c_str()));
    // A symbolic link gets 0 even when its target is a directory, since only the mode's first
    // letter is looked at.
    entry.type = columns[0][0] == 'd' ? 1 : 0;
}

// One listing line into an entry; false for lines that carry none.
bool line_parse(std::string line, const struct tm& now, Parsed& entry) {
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
    // The "total" line that heads a Unix listing is skipped quietly, not logged as unparsable.
    if (line.empty() || strncasecmp(line.c_str(), "total", 5) == 0) return false;
    std::vector<std::string> columns = columns_of(line.c_str());
    int count = column_count(columns);
    // The count picks the format: exactly four columns is DOS, nine or more is Unix, because
    // blanks in a name add columns. Anything else is logged and dropped.
    if (count == 4) {
        putlog(LOG_DEBUG | LOG_HEADER, "FTP: columns: %d: parsing ftp dir entry: %s", count, line.c_str());
        dos_parse(columns, entry);
        return !entry.name.empty();
    }
    if (count >= 9) {
        putlog(LOG_DEBUG | LOG_HEADER, "FTP: columns: %d: parsing ftp dir entry: %s", count, line.c_str());
        unix_parse(columns, now, entry);
        return !entry.name.empty();
    }
    putlog(LOG_ERROR | LOG_NETWORK, "FTP: columns: %d: unparsable ftp dir entry: %s", count, line.c_str());
    return false;
}

// Lets callers pass any entry of a list, not just its head; null stays null.
dir_t* first_of(dir_t* entry) {
    while (entry && entry->prev) entry = entry->prev;
    return entry;
}

dir_t* last_of(dir_t* entry) {
    while (entry && entry->next) entry = entry->next;
    return entry;
}

// Does not mend the neighbours' links, so a caller must have read next beforehand and must relink
// or free whatever remains.
void entry_free(dir_t* entry) {
    FATAL_ASSERT(entry->owner && entry->group && entry->name, "src/dirlist");
    free(entry->owner);
    free(entry->group);
    free(entry->name);
    free(entry);
}

// Relinks the entries in the vector's order; the new head.
dir_t* relink(const std::vector<dir_t*>& entries) {
    // Both links of each entry are overwritten, so old pointers to freed or moved neighbours do
    // not survive.
    for (size_t i = 0; i < entries.size(); i++) {
        entries[i]->prev = i ? entries[i - 1] : nullptr;
        entries[i]->next = i + 1 < entries.size() ? entries[i + 1] : nullptr;
    }
    return entries.empty() ? nullptr : entries.front();
}

// True when a must come before b (b's key is strictly greater in the
// order asked for); directories come first ascending by size, last descending.
bool sorts_before(const dir_t* a, const dir_t* b, bool descending, int field) {
    // Swapping the operands, rather than negating the result, keeps equal keys false in both
    // directions, as the stable sort requires.
    if (descending) std::swap(a, b);
    switch (field) {
    case DIR_SORT_NAME: return strcasecmp(a->name, b->name) < 0;
    case DIR_SORT_SIZE:
        // Differing types decide before sizes are compared, so a directory never ranks among the
        // files by its size.
        if (a->type != b->type) return a->type == 1;
        return a->size < b->size;
    case DIR_SORT_DATE: return a->mtime < b->mtime;
    default: return false;
    }
}

}  // namespace

// The entry owns copies of all three strings, with null stored as an empty text, so entry_free can
// rely on them being set.
dir_t* dir_list_add(dir_t* list, int type, unsigned int mode, const char* owner, const char* group, uint64_t size,
                    const struct tm* tm, const char* name) {
    dir_t* entry = static_cast<dir_t*>(xmalloc(sizeof(dir_t)));
    if (!entry) FATAL_ALLOC("src/dirlist", unsigned(sizeof(dir_t)));
    std::string full = name ? name : "";
    // "pub" becomes "pub/", while "pub/" is not given a second slash.
    if (type == 1 && (full.empty() || full.back() != '/')) full += '/';
    entry->type = type;
    entry->mode = mode;
    entry->owner = xstrdup(owner ? owner : "");
    entry->group = xstrdup(group ? group : "");
    entry->name = xstrdup(full.c_str());
    FATAL_ASSERT(entry->owner && entry->group && entry->name, "src/dirlist");
    entry->size = size;
    if (tm) entry->tm = *tm;
    // mktime normalizes the structure it is given, so it works on a copy and entry->tm keeps the
    // listing's own values.
    struct tm local = entry->tm;
    local.tm_isdst = -1;  // daylight saving as the system decides for that date
    entry->mtime = mktime(&local);
    dir_t* last = last_of(list);
    entry->prev = last;
    entry->next = nullptr;
    if (last) last->next = entry;
    return entry;
}

// Each line is parsed into a fresh Parsed, so nothing carries over from the line before, and lines
// that carry no entry are passed over.
dir_t* dir_list_parse_at(Filebuf* listing, time_t now) {
    if (!listing || !listing->data || listing->size == 0) return nullptr;
    struct tm today {};
    localtime_r(&now, &today);
    STACK_T* lines = listing->to_stack();
    dir_t* head = nullptr;
    for (STACK_T* line = lines; line; line = line->next) {
        Parsed entry;
        if (!line_parse(line->text, today, entry)) continue;
        dir_t* added = dir_list_add(head, entry.type, entry.mode, entry.owner.c_str(), entry.group.c_str(), entry.size,
                                    &entry.tm, entry.name.c_str());
        // dir_list_add returns the new entry, not the head, so the first one is remembered here.
        if (!head) head = added;
    }
    stack_free(lines);
    return head;
}

dir_t* dir_list_parse(Filebuf* listing) { return dir_list_parse_at(listing, time(nullptr)); }

// Entries that do not match are freed, so pointers the caller held into the list may be dead; only
// the returned head is to be used. It is null when nothing matched.
dir_t* dir_list_filter(dir_t* list, const char* pattern) {
    list = first_of(list);
    regex_t* compiled = pattern ? reg_compile(pattern, 1) : nullptr;
    if (!compiled) return list;
    std::vector<dir_t*> kept;
    for (dir_t* entry = list; entry;) {
        // Read before the entry may be freed below.
        dir_t* next = entry->next;
        // Directory names are matched with their trailing slash: "pub$" does not match "pub/".
        if (reg_exec(compiled, entry->name) == 0) kept.push_back(entry);
        else entry_free(entry);
        entry = next;
    }
    reg_free(compiled);
    return relink(kept);
}

dir_t* dir_list_sort(dir_t* list, int order, int field) {
    list = first_of(list);
    // DIR_SORT_NONE ends here too, though the head is still returned whichever entry was passed
    // in.
    if (field < DIR_SORT_NAME || field > DIR_SORT_DATE) return list;
    std::vector<dir_t*> entries;
    for (dir_t* entry = list; entry; entry = entry->next) entries.push_back(entry);
    bool descending = order != 0;
    // Only the pointers are sorted; the entries stay where they are in memory and are linked anew
    // afterwards.
    std::stable_sort(entries.begin(), entries.end(),
                     [&](const dir_t* a, const dir_t* b) { return sorts_before(a, b, descending, field); });
    return relink(entries);
}

// Goes back to the head first, so entries before the one passed are freed as well; null does
// nothing.
void dir_list_free(dir_t* entry) {
    for (dir_t* item = first_of(entry); item;) {
        dir_t* next = item->next;
        entry_free(item);
        item = next;
    }
}
