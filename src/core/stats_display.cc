// Rendering of statistics groups as HTML tables for the status pages: one
// "smalldialog" table per group, values or shares of the group total.
#include "fatal.h"
#include "filebuf.h"
#include "misc.h"
#include "stats.h"
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

struct FreeText {
    void operator()(char* text) const { free(text); }
};
using Text = std::unique_ptr<char, FreeText>;

Text label_html(const std::string& name) {
    Text label(string_to_html(name.c_str(), TOHTML_BREAKS));
    if (!label) FATAL_ALLOC("Stats::Display", (unsigned)name.size() * 6 + 1);
    return label;
}

// The value cell's text of one counter, its share taken of total.
Text value_text(const StatGroup& group, const StatCounter& counter, uint32_t total) {
    if (group.type != STATGROUP_SHARES) return Text(counter.Get());
    // Shares of the total only make sense for counts.
    FATAL_ASSERT((counter.flags & ~STAT_CALLBACK) == STAT_COUNT, "Stats::Display");
    uint32_t value = stat_counter_number(counter);
    char text[48];
    snprintf(text, sizeof text, "%zu (%d%%)", (size_t)value, stat_share_percent(value, total));
    return Text(strdup(text));
}

}  // namespace

int stat_share_percent(uint32_t value, uint32_t total) {
    if (total == 0) return 0;
    return (int)((long double)value / (long double)total * 100.0L);
}

// A fixed group counts without the lock, so its total is the sum of the
// values read (nothing drops a counter there, so that is the total), lest a
// count between the two readings show a share above its due. A bounded
// group is read under the exclusive side, which holds its counts still
// between the values and the total; it is copied, so the page is written
// with no lock held.
std::vector<StatCounter> StatGroup::reading(uint32_t& shares_total) const {
    if (fixed_) {
        std::vector<StatCounter> copy = counters;
        shares_total = 0;
        for (const StatCounter& counter : copy) shares_total += counter.value;
        return copy;
    }
    std::lock_guard<ShardLock> guard(lock);
    shares_total = total;
    return counters;
}

void StatGroup::Display(Filebuf* page) const {
    uint32_t shares_total = 0;
    std::vector<StatCounter> shown = reading(shares_total);
    page->Addf("<tr><td><table class=\"smalldialog\">\n");
    std::string head = "<tr><td class=\"listhead\" colspan=\"2\">" + name + "</td></tr>\n";
    page->Add(head.data(), (unsigned)head.size());
    bool even = true;
    for (const StatCounter& counter : shown) {
        Text label = label_html(counter.name);
        Text value = value_text(*this, counter, shares_total);
        if (!value) FATAL_ALLOC("Stats::Display", 48);
        // Appended whole, not formatted: a long host name can outgrow one formatted append.
        std::string row = std::string("<tr class=\"") + (even ? "listeven" : "listodd") + "\"><td width=\"40%\">" +
                          label.get() + "</td><td>" + value.get() + "</td></tr>\n";
        page->Add(row.data(), (unsigned)row.size());
        even = !even;
    }
    page->Addf("</table></td></tr>\n<tr><td><br></td></tr>\n");
}
