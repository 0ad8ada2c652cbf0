// FTP directory listings: the text a server sends for LIST (Unix long style
// or DOS style) parsed into a linked list of entries, filtered by a pattern
// and sorted by name, size or date for the listing page and file look-ups.
#ifndef QUORVANEL_DIRLIST_H
#define QUORVANEL_DIRLIST_H
#include <cstdint>
#include <ctime>

class Filebuf;

// One entry, in listing order; the list belongs to whoever parsed it.
struct dir_t {
    dir_t* next;
    dir_t* prev;
    int type;           // 1 directory, 0 anything else
    unsigned int mode;  // permission bits as listed
    char* owner;        // "0" for DOS entries
    char* group;
    uint64_t size;  // 64 bits: files of 4 GiB and more exist
    struct tm tm;   // date and time as the listing gives them
    time_t mtime;   // tm as local time
    char* name;     // a directory's name ends in "/"
};

enum DirSortField { DIR_SORT_NONE = 0, DIR_SORT_NAME = 1, DIR_SORT_SIZE = 2, DIR_SORT_DATE = 3 };

// The entries of a listing; NULL when no line parses. The buffer is unchanged.
dir_t* dir_list_parse(Filebuf* listing);
// dir_list_parse with the current time given (the year of "Mon dd hh:mm" dates).
dir_t* dir_list_parse_at(Filebuf* listing, time_t now);
// Appends a copy of the values after the last entry of the list `list`
// belongs to (NULL starts a new list); the new entry.
dir_t* dir_list_add(dir_t* list, int type, unsigned int mode, const char* owner, const char* group, uint64_t size,
                    const struct tm* tm, const char* name);
// Keeps the entries whose names match the case-blind pattern; a pattern that
// does not compile keeps all. The new first entry.
dir_t* dir_list_filter(dir_t* list, const char* pattern);
// order 0 ascending, else descending; field as DirSortField (others leave the
// list as it is). Equal keys keep their order. The new first entry.
dir_t* dir_list_sort(dir_t* list, int order, int field);
// Frees the whole list the entry belongs to.
void dir_list_free(dir_t* entry);

#endif
