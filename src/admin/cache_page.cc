// "/cache": the cache figures, the search form and the listing or deletion
// of the objects that match, all under the cache lock. A size bound that is
// not understood is reported and nothing is listed or deleted with it.
#include "cache_page.h"
#include "cache.h"
#include "cgimap.h"
#include "filebuf.h"
#include "interface_html.h"
#include "interface_token.h"
#include "misc.h"
#include "regexp.h"
#include "templates.h"
#include "timeutil.h"
#include <cctype>
#include <cstring>
#include <mutex>
#include <strings.h>

namespace {

// Turns the posted search form into date and size bounds, prints the form again with those values,
// and walks the cache index to list or delete the objects within them. search_read does the
// parsing before the lock is taken; figures, search_form and walk then run under a single hold of
// it, so the figures show the cache as it was before a deletion. The month names serve both
// directions: date_chooser writes them as option values and cache_page_month turns them back into
// numbers.
const char* const MONTHS[12] = {"January", "February", "March",     "April",   "May",      "June",
                                "July",    "August",   "September", "October", "November", "December"};

bool ticked(const CGIMap& form, const char* name) { return interface_form_text(form, name) == "on"; }

// A result of -1 from xatoi selects the fallback, so a posted -1 is replaced too.
int field_or(const CGIMap& form, const std::string& name, int fallback) {
    int value = xatoi(interface_form_text(form, name.c_str()));
    return value == -1 ? fallback : value;
}

// The request both as parsed and as typed. An entry of sizes without a value marks a text that
// could not be read; size_texts keeps that text so it can be shown again.
struct Search {
    bool show = false;
    bool remove = false;
    std::string pattern;
    CacheDate dates[4];
    time_t times[4] = {};
    bool boxes[4] = {};
    bool all_sizes = false;
    std::string size_texts[2];
    std::optional<uint32_t> sizes[2];
};

// One date row of the form. The prefix starts the names of its fields, so "ma" gives mamonth,
// maday, mayear, mahour and maminute; before selects the current time instead of the epoch as the
// fallback.
struct Chooser {
    const char* prefix;
    const char* title;
    const char* box;
    const char* box_label;
    bool before;
};

// The order matters: object_matches takes the times at 0 and 1 as bounds on stored and those at 2
// and 3 as bounds on accessed.
const Chooser CHOOSERS[4] = {
    {"ma", "Modified after", "maepoch", " Epoch time:", false},
    {"mb", "Modified before", "mbcurtime", " Current time:", true},
    {"aa", "Accessed after", "aaepoch", " Epoch time:", false},
    {"ab", "Accessed before", "abcurtime", " Current time:", true},
};

Search search_read(const CGIMap& form, time_t now) {
    Search s;
    s.show = interface_form_text(form, "show") == "yes";
    // Takes effect only together with show, because walk is not run without it.
    s.remove = ticked(form, "delete");
    s.pattern = interface_form_text(form, "pattern");
    for (int i = 0; i < 4; ++i) {
        const Chooser& c = CHOOSERS[i];
        CacheDate fallback = c.before ? cache_page_now(now) : cache_page_epoch();
        s.boxes[i] = ticked(form, c.box);
        s.dates[i] = cache_page_date(form, c.prefix, c.box, fallback);
        s.times[i] = cache_page_time(s.dates[i]);
    }
    s.all_sizes = ticked(form, "allsizes");
    const char* names[2] = {"minsize", "maxsize"};
    // The widest bounds, so a size field left blank excludes nothing.
    const uint32_t fallbacks[2] = {0, UINT32_MAX};
    for (int i = 0; i < 2; ++i) {
        s.size_texts[i] = interface_form_text(form, names[i]);
        // With allsizes ticked the typed bounds are not parsed at all, so an unreadable one is not
        // reported either.
        s.sizes[i] =
            s.all_sizes ? std::optional<uint32_t>(fallbacks[i]) : cache_page_size(s.size_texts[i], fallbacks[i]);
    }
    return s;
}

// Rounds down, so 199 of 200 gives 99. An unset size arrives as 0 and gives 0 rather than a
// division by zero.
unsigned percent(uint64_t part, uint64_t whole) {
    if (part == 0 || whole == 0) return 0;
    return unsigned(double(part) / double(whole) * 100.0);
}

// The caller holds the cache lock.
void figures(Filebuf* page, CacheSection* cache) {
    page->Addf("<table class=\"bigdialog\">\n<tr><td class=\"dialoghead\" colspan=\"2\">Cache information</td></tr>\n");
    page->Addf("<tr class=\"listeven\"><td>Memory cache</td><td>%u entries / %u bytes / %u%% used</td></tr>\n",
               cache->mem_objects, cache->mem_bytes,
               percent(cache->mem_bytes, cache->memory_cache_size ? *cache->memory_cache_size : 0));
    for (const Store& store : cache->stores) {
        if (!store.directory || store.directory->empty()) continue;
        interface_add(page, "<tr class=\"listeven\"><td>Disk cache " + interface_html(*store.directory) + "</td><td>" +
                                std::to_string(store.entries) + " entries / " + std::to_string(store.bytes_used) +
                                " bytes / " + std::to_string(percent(store.bytes_used, store.size ? *store.size : 0)) +
                                "% used</td></tr>\n");
    }
    page->Addf("</table>\n<br>\n");
}

// Pads with a zero, so 5 becomes "05"; a longer number is not cut.
std::string two_digits(int value) {
    char text[16];
    snprintf(text, sizeof text, "%02d", value);
    return text;
}

void date_chooser(Filebuf* page, const Chooser& chooser, const CacheDate& date, bool box) {
    std::string row =
        std::string("<tr><td>") + chooser.title + "</td><td><select name=\"" + chooser.prefix + "month\">";
    // A date whose month is 13, the result of an unknown name, leaves every option unselected.
    for (int m = 1; m <= 12; ++m)
        row += std::string("<option value=\"") + MONTHS[m - 1] + "\"" + (m == date.month ? " selected" : "") + ">" +
               MONTHS[m - 1] + "</option>";
    row += std::string("</select><select name=\"") + chooser.prefix + "day\">";
    for (int d = 1; d <= 31; ++d)
        row += "<option value=\"" + std::to_string(d) + "\"" + (d == date.day ? " selected" : "") + ">" +
               std::to_string(d) + "</option>";
    std::string p = chooser.prefix;
    row += "</select><input type=\"text\" name=\"" + p + "year\" size=\"4\" value=\"" + std::to_string(date.year) +
           "\"> Time: <input type=\"text\" name=\"" + p + "hour\" size=\"2\" value=\"" + two_digits(date.hour) +
           "\"> <input type=\"text\" name=\"" + p + "minute\" size=\"2\" value=\"" + two_digits(date.minute) + "\">" +
           chooser.box_label + "<input type=\"checkbox\" name=\"" + chooser.box + "\"" + (box ? " checked" : "") +
           "></td></tr>\n";
    interface_add(page, row);
}

// A readable bound comes back in bytes, so "10 kb" is shown as 10240; an unreadable one comes back
// as it was typed. The typed text is not escaped here, so the caller has to do it.
std::string bound_text(const std::optional<uint32_t>& bound, const std::string& posted) {
    return bound ? std::to_string(*bound) : posted;
}

void search_form(Filebuf* page, CONNECTION_T* connection, const Search& s) {
    page->Addf("<form method=\"post\" action=\"cache\">");
    interface_token_input(page, connection);
    // The hidden show field is what makes a submission run the search; a request without it gets
    // the figures and the form above an empty table.
    page->Addf(
        "<input type=\"hidden\" name=\"show\" value=\"yes\">\n<table class=\"bigdialog\">\n"
        "<tr><td class=\"dialoghead\" colspan=\"2\">Regular expression match</td></tr>\n");
    interface_add(page, "<tr><td colspan=\"2\"><input type=\"text\" name=\"pattern\" size=\"80\" value=\"" +
                            template_html_escape(s.pattern) + "\"></td></tr>\n");
    for (int i = 0; i < 4; ++i) date_chooser(page, CHOOSERS[i], s.dates[i], s.boxes[i]);
    interface_add(page, std::string("<tr><td>File size</td><td>All sizes:<input type=\"checkbox\" name=\"allsizes\"") +
                            (s.all_sizes ? " checked" : "") +
                            "> <input type=\"text\" name=\"minsize\" size=\"10\" value=\"" +
                            template_html_escape(bound_text(s.sizes[0], s.size_texts[0])) +
                            "\"> <input type=\"text\" name=\"maxsize\" size=\"10\" value=\"" +
                            template_html_escape(bound_text(s.sizes[1], s.size_texts[1])) + "\"> bytes</td></tr>\n");
    // This box is written unticked even after a deletion, so sending the form again only lists
    // unless it is ticked anew.
    page->Addf(
        "<tr><td>Delete matches:</td><td><input type=\"checkbox\" name=\"delete\"></td></tr>\n"
        "<tr><td class=\"dialogfoot\" colspan=\"2\"><input type=\"submit\" value=\"Submit\"></td></tr>\n"
        "</table>\n</form>\n<br>\n");
}

// Both ends of each range count as inside. The sizes are dereferenced without a test, so both must
// be present; interface_page_cache returns before the walk when one is not.
bool object_matches(const CACHEMAP* object, const Search& s) {
    return object->stored >= s.times[0] && object->stored <= s.times[1] && object->accessed >= s.times[2] &&
           object->accessed <= s.times[3] && object->size >= *s.sizes[0] && object->size <= *s.sizes[1];
}

void listed_row(Filebuf* page, int row, const CACHEMAP* object) {
    const char* url = object->url;
    const char* separator = strstr(url, "://");
    std::string scheme(url, separator - url);
    std::string target = scheme + "://xx--cache." + (separator + 3);
    interface_add(page, std::string("<tr class=\"") + interface_row_class(row) + "\"><td><a href=\"" +
                            template_html_escape(target) + "\">" + interface_html(url, TOHTML_BREAKS) +
                            "</a></td><td align=\"right\">" + std::to_string(object->size) + "</td><td>" +
                            ((object->flags & CACHE_MEM) ? "yes" : "no") + "</td><td>" +
                            ((object->flags & CACHE_DISK) ? "yes" : "no") + "</td><td>" +
                            std::to_string(object->readers) + "</td></tr>\n");
}

// Refuses a null URL, one without "://" and one whose scheme is longer than 15 characters.
bool listable(const CACHEMAP* object) {
    const char* separator = object->url ? strstr(object->url, "://") : nullptr;
    return separator && separator - object->url <= 15;
}

// The caller holds the cache lock.
void walk(Filebuf* page, CacheSection* cache, const Search& s) {
    // An empty pattern leaves matcher null, and the URL is then not tested.
    regex_t* matcher = s.pattern.empty() ? nullptr : reg_compile(s.pattern.c_str(), 1);
    int listed = 0, in_use = 0;
    for (uint32_t chain = 0; cache->index && chain < cache->index_size; ++chain) {
        CacheSection::IndexNode* next = nullptr;
        for (CacheSection::IndexNode* node = cache->index[chain]; node; node = next) {
            // Taken first: a deletion unlinks the node.
            next = node->next;
            CACHEMAP* object = node->object;
            if (!object || !object_matches(object, s)) continue;
            // An object with readers is counted and left alone, even in a deletion. The test comes
            // before the pattern, so the count includes objects whose URL the pattern would not
            // match.
            if (object->readers != 0) {
                ++in_use;
                continue;
            }
            // A result of 0 is a match. An object without a URL cannot match a pattern and is
            // passed over.
            if (matcher && (!object->url || reg_exec(matcher, object->url) != 0)) continue;
            if (s.remove) {
                // The count is 0 at this point, because objects with readers were skipped above,
                // so the assignment overwrites no reader's claim.
                object->readers = 1;
                cache->invalidate_unlocked(object);
            } else if (listable(object)) {
                listed_row(page, listed++, object);
            }
        }
    }
    // Only written rows raise the first number, so it stays 0 in a deletion.
    page->Addf(
        "<tr class=\"listhead\"><td colspan=\"3\">listed %d files</td>"
        "<td colspan=\"2\">another %d files that were in use</td></tr>\n",
        listed, in_use);
    if (matcher) reg_free(matcher);
}

}  // namespace

// Takes full English names in any letter case: "march" gives 3, while "Mar" gives 13. That 13 does
// not stop the search, as mktime carries it over into January of the next year.
int cache_page_month(const std::string& name) {
    for (int m = 0; m < 12; ++m)
        if (strcasecmp(name.c_str(), MONTHS[m]) == 0) return m + 1;
    return 13;
}

CacheDate cache_page_epoch() { return CacheDate{}; }

// CacheDate counts months from 1 and holds the full year, where struct tm counts months from 0 and
// years from 1900. Seconds are dropped, so the date names the start of its minute.
CacheDate cache_page_now(time_t now) {
    struct tm local {};
    localtime_r(&now, &local);
    return CacheDate{local.tm_mon + 1, local.tm_mday, local.tm_year + 1900, local.tm_hour, local.tm_min};
}

// A ticked box wins over whatever the fields hold. Otherwise each field falls back by itself; an
// empty month takes the fallback's, whereas an unknown name becomes 13.
CacheDate cache_page_date(const CGIMap& form, const char* prefix, const char* box, const CacheDate& fallback) {
    if (ticked(form, box)) return fallback;
    std::string p = prefix;
    CacheDate date;
    std::string month = interface_form_text(form, (p + "month").c_str());
    date.month = month.empty() ? fallback.month : cache_page_month(month);
    date.day = field_or(form, p + "day", fallback.day);
    date.year = field_or(form, p + "year", fallback.year);
    date.hour = field_or(form, p + "hour", fallback.hour);
    date.minute = field_or(form, p + "minute", fallback.minute);
    return date;
}

// Fields out of range are not refused, because mktime normalises them: 31 February 2023 is read as
// 3 March.
time_t cache_page_time(const CacheDate& date) {
    struct tm local {};
    local.tm_year = date.year - 1900;
    local.tm_mon = date.month - 1;
    local.tm_mday = date.day;
    local.tm_hour = date.hour;
    local.tm_min = date.minute;
    // A negative value leaves it to mktime to find out whether daylight saving time applies on
    // that date.
    local.tm_isdst = -1;
    return utc_time_from_clock(mktime(&local));
}

// Reads digits, optional blanks and a unit in any letter case. For "10 kb" the digits give 10, the
// remaining " kb" is trimmed to "kb", and the result is 10240. Blank text gives the fallback; text
// that does not start with a digit, such as "-1", or an unknown unit gives no value, which the
// page reports.
std::optional<uint32_t> cache_page_size(const std::string& text, uint32_t fallback) {
    size_t at = text.find_first_not_of(" \t");
    if (at == std::string::npos) return fallback;
    if (!isdigit((unsigned char)text[at])) return std::nullopt;
    uint64_t value = 0;
    // The cap is applied at each digit, so even a very long number cannot overflow the 64-bit
    // value.
    for (; at < text.size() && isdigit((unsigned char)text[at]); ++at)
        value = std::min<uint64_t>(value * 10 + uint64_t(text[at] - '0'), UINT32_MAX);
    size_t end = text.find_last_not_of(" \t");
    // When the digits end the text, at lies beyond end and the unit is empty, which the table
    // takes as factor 1.
    std::string unit = end >= at ? text.substr(at, end + 1 - at) : "";
    size_t unit_start = unit.find_first_not_of(" \t");
    unit = unit_start == std::string::npos ? "" : unit.substr(unit_start);
    static const struct {
        const char* name;
        uint64_t factor;
    } UNITS[] = {{"", 1},         {"k", 1024},       {"kb", 1024},      {"kbit", 1024},     {"m", 1048576},
                 {"mb", 1048576}, {"mbit", 1048576}, {"g", 1073741824}, {"gb", 1073741824}, {"gbit", 1073741824}};
    // The product is capped before it is narrowed to 32 bits: "5g" is 5368709120 and gives
    // 4294967295, where plain narrowing would give 1073741824.
    for (const auto& u : UNITS)
        if (strcasecmp(unit.c_str(), u.name) == 0) return uint32_t(std::min<uint64_t>(value * u.factor, UINT32_MAX));
    return std::nullopt;
}

void interface_page_cache(Filebuf* page, CGIMap& form, CONNECTION_T* connection) {
    // Without a cache the page stays empty, and there would be no lock to take.
    if (!cache_section) return;
    Search s = search_read(form, time(nullptr));
    std::lock_guard<Section> guard(*cache_section);
    figures(page, cache_section);
    search_form(page, connection, s);
    // The form has already been written with the typed text in it, so the bound can be corrected
    // there. When both bounds are unreadable, only the minimum is named. The guard releases the
    // lock on this early return as well.
    if (!s.sizes[0] || !s.sizes[1]) {
        page->Addf("<table class=\"bigdialog\"><tr><td class=\"warning\">");
        interface_add(page, "The size bound \"" + interface_html(!s.sizes[0] ? s.size_texts[0] : s.size_texts[1]) +
                                "\" is not a size: nothing was listed or deleted.");
        page->Addf("</td></tr></table>\n");
        return;
    }
    page->Addf("<table class=\"list\">\n");
    if (s.show) {
        page->Addf("<tr class=\"listhead\"><td>URL</td><td>Size</td><td>Mem</td><td>Disk</td><td>Users</td></tr>\n");
        walk(page, cache_section, s);
    }
    page->Addf("</table>\n");
}
