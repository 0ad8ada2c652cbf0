// The page "/ldap": the lookup form, the whole DN cache, or the entries of
// the logins asked for. Everything a directory or a client chose is escaped.
#include "ldap_page.h"
#include "cgimap.h"
#include "filebuf.h"
#include "global.h"
#include "interface_html.h"
#include "ldap_profile.h"
#include <shared_mutex>
#include <string>

namespace {

// Answers from two arguments: a non-empty "upn" lists what the DN cache holds for those logins, an
// empty one gives the form, and "show" equal to "yes" then adds the whole cache.
// interface_page_ldap() chooses, and both listings share the heading row and entry_row(). Cache
// entries are read in place through pointers into the live table, so each listing holds the shared
// lock until its last row is written.
void add(Filebuf* page, const std::string& text) { interface_add(page, text); }

const char* const HEAD_ROW =
    "<tr class=\"listhead\"><td>Login Attribute</td><td>LDAP Domain</td><td>LDAP Profiles</td></tr>\n";

void form_write(Filebuf* page) {
    add(page, "<table class=\"bigdialog\">\n");
    add(page, "<tr class=\"dialoghead\"><td colspan=\"2\">Ldap</td></tr>\n");
    add(page, "<form action=\"ldap\" method=\"POST\">\n");
    add(page,
        "<tr><td><B>Enter the Login Attributes to identify DN</B><BR></td><td><input type=\"text\" name=\"upn\" "
        "value=\"\" size=\"125\"></td></tr>\n");
    add(page, "<input type=\"hidden\" name=\"show\" value=\"yes\"\n");
    add(page,
        "<tr><td><br></td></tr> <tr class=\"dialogfoot\"><td colspan=\"2\" align=\"center\"><input type=\"submit\" "
        "value=\"Submit\"></td></tr>\n");
    add(page, "</form></table>\n");
    add(page, "</td></tr></table>\n");
}

// One entry's row: the login or text shown, the domain and the profiles in
// the colours of the row's class.
void entry_row(Filebuf* page, const char* row_class, const std::string& shown, const DN_CACHE_ENTRY& entry) {
    // Profile names take the opposite colour class to their row: a "listeven" row gets
    // "entryfieldodd" text, while the gap after each name keeps the row's own class.
    const bool even = std::string(row_class) == "listeven";
    add(page, "<tr class=\"" + std::string(row_class) + "\"><td>" + interface_html(shown) + "</td><td>" +
                  interface_html(entry.domain) + "</td><td>");
    for (const std::string& profile : entry.profiles)
        add(page, std::string("<font class=\"") + (even ? "entryfieldodd" : "entryfieldeven") + "\"> <B>" +
                      interface_html(profile) + "</B> </font><font class=\"" + (even ? "listeven" : "listodd") +
                      "\">&nbsp; </font>");
    add(page, "</td</tr>\n");
}

void cache_write(Filebuf* page) {
    add(page, "<table class=\"bigdialog\">\n");
    add(page, "<tr><td align=\"center\">\n");
    add(page, "<tr><td><table class=\"list\">\n");
    add(page, HEAD_ROW);
    // Without a cache table the list has its heading row and nothing else.
    if (global && global->dn_cache) {
        std::shared_lock<std::shared_mutex> guard(global->dn_cache_lock);
        const DN_CACHE_TABLE* table = global->dn_cache;
        // Counts rows across all buckets, not within one, so the colours keep alternating past
        // empty buckets. Rows come in bucket order, unsorted.
        int row = 0;
        for (unsigned i = 0; i < table->size; i++)
            for (const DN_CACHE_ENTRY* entry = table->buckets[i]; entry; entry = entry->next)
                entry_row(page, interface_row_class(row++), entry->login, *entry);
    }
    add(page, "</td></tr></table>\n");
    add(page, "<tr><td><br></td></tr>\n");
}

void lookup_write(Filebuf* page, const std::string& upn) {
    add(page, "<table class=\"bigdialog\">\n");
    add(page, "<tr><td align=\"center\">\n");
    add(page, "</table></td></tr>\n");
    add(page, "<tr><td><table class=\"list\">\n");
    add(page, HEAD_ROW);
    if (global && global->dn_cache) {
        // Taken once for all the logins: the search takes no lock itself, and `entry` must stay
        // valid until its row is written.
        std::shared_lock<std::shared_mutex> guard(global->dn_cache_lock);
        for (const std::string& part : StringList(upn, ',')) {
            // Skips the gaps in a list such as "a,,b", which would otherwise show as logins
            // without a match.
            if (part.empty()) continue;
            const DN_CACHE_ENTRY* entry = dn_cache_search_unlocked(global->dn_cache, part.c_str());
            // Shows the text as it was asked for, where the full listing shows the login stored in
            // the entry.
            if (entry) entry_row(page, "listeven", part, *entry);
            else
                add(page, "<tr class=\"listeven\"><td>" + interface_html(part) +
                              "</td><td>No matching Domain</td><td>No matching groups</td></tr>\n");
        }
    }
    add(page, "</table></td></tr>\n");
}

}  // namespace

void interface_page_ldap(Filebuf* page, CGIMap& args, CONNECTION_T*) {
    add(page, "<table cellspacing=\"0\" cellpadding=\"0\" border=\"0\" width=\"100%\"><tr><td align=\"center\">\n");
    // A login given here outranks "show": with both present only the lookup is written.
    const std::string upn = args["upn"];
    if (upn.empty()) {
        form_write(page);
        if (args["show"] != "yes") return;
        cache_write(page);
    } else {
        lookup_write(page, upn);
    }
    add(page, "</td></tr></table></td></tr></table>\n");
}
