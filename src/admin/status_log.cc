// "/log": the recent log lines, newest first, filtered by a pattern, with
// the form that resizes and clears the buffer. Log lines carry what clients
// and servers sent (URLs, host names), so each is escaped.
#include "cgimap.h"
#include "filebuf.h"
#include "global.h"
#include "interface_html.h"
#include "interface_token.h"
#include "log.h"
#include "misc.h"
#include "regexp.h"
#include "status_pages.h"
#include "templates.h"
#include <cctype>
#include <climits>
#include <mutex>
#include <shared_mutex>

// Applies what the log form posted and then shows the result. Clearing and resizing come before
// the buffer is read, so the page shows its state after them. The buffer's shared lock is taken
// once to copy the capacity and again to walk the lines, while the pattern is compiled before that
// walk and freed after it.
std::optional<int> status_log_size(const std::string& text) {
    size_t begin = text.find_first_not_of(" \t");
    size_t end = text.find_last_not_of(" \t");
    // Empty or all-blank text leaves here, before npos could serve as an index.
    if (begin == std::string::npos) return std::nullopt;
    long long value = 0;
    for (size_t i = begin; i <= end; ++i) {
        // A sign or a blank between digits is refused as well: "-5" and "12 34" ask for nothing.
        if (!isdigit((unsigned char)text[i])) return std::nullopt;
        value = value * 10 + (text[i] - '0');
        // Tested after each digit, so value cannot outgrow long long however long the text is:
        // 2147483647 passes, 2147483648 is refused at its last digit.
        if (value > INT_MAX) return std::nullopt;
    }
    return int(value);
}

namespace {

void log_form(Filebuf* page, CONNECTION_T* connection, LOGBUFFER* buffer, const std::string& pattern) {
    int capacity;
    {
        std::shared_lock<std::shared_mutex> guard(buffer->lock);
        capacity = buffer->capacity;
    }
    page->Addf("<form method=\"post\" action=\"log\">");
    interface_token_input(page, connection);
    page->Addf("\n<table class=\"bigdialog\">");
    page->Addf("\n<tr><td class=\"dialoghead\" colspan=\"2\">Regular expression match</td></tr>\n");
    interface_add(page, "<tr><td colspan=\"2\"><input type=\"text\" name=\"pattern\" size=\"80\" value=\"" +
                            template_html_escape(pattern) + "\"></td></tr>\n");
    page->Addf(
        "<tr><td>Log buffer size:</td><td><input type=\"text\" name=\"size\" size=\"10\" value=\"%d\"></td></tr>\n"
        "<tr><td>Clear:</td><td><input type=\"checkbox\" name=\"clear\"></td></tr>\n"
        "<tr><td class=\"dialogfoot\" colspan=\"2\"><input type=\"submit\" value=\"Submit\"></td></tr>\n"
        "</table>\n</form>\n<br>\n",
        capacity);
}

}  // namespace

void interface_page_log(Filebuf* page, CGIMap& form, CONNECTION_T* connection) {
    LOGBUFFER* buffer = global ? global->logbuffer : nullptr;
    if (!buffer) return;
    std::string pattern = interface_form_text(form, "pattern");
    if (interface_form_text(form, "clear") == "on") logbuffer_clear(buffer);
    // The condition tests whether a number was given, not whether it is nonzero, so a posted "0"
    // does resize the buffer.
    if (std::optional<int> size = status_log_size(interface_form_text(form, "size"))) logbuffer_resize(buffer, *size);

    logbuffer_settle(buffer);
    log_form(page, connection, buffer, pattern);
    // The matcher is also null when the pattern does not compile; then no line is filtered out.
    regex_t* matcher = pattern.empty() ? nullptr : reg_compile(pattern.c_str(), 1);
    page->Addf("<table class=\"list\">\n");
    {
        std::shared_lock<std::shared_mutex> guard(buffer->lock);
        int row = 0;
        for (const LOGBUFFER_ENTRY* entry = buffer->newest; entry; entry = entry->older) {
            if (matcher && reg_exec(matcher, entry->line) != 0) continue;
            // The row number grows with lines shown, not lines read, so filtered lines leave no
            // gaps in the count.
            interface_list_row(page, row++, {interface_html(entry->line, TOHTML_BREAKS)});
        }
    }
    page->Addf("</table>\n");
    if (matcher) reg_free(matcher);
}
