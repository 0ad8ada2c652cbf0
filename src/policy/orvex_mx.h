// Category scores from the category service's MX answers: the query through
// the system resolver, and the pure reading of the answer's bytes.
#ifndef QUORVANEL_ORVEX_MX_H
#define QUORVANEL_ORVEX_MX_H
#include <cstddef>

// The answer buffer; longer answers are read only this far.
constexpr int ORVEX_ANSWER_MAX = 1024;

// Reads every MX record of a DNS answer (answer, authority and additional
// sections alike) that the name asked owns, or a name its CNAME chain in the
// answer leads to, and whose exchange name is a category keyword as a
// whole, and writes its preference at the keyword's index of `scores` (32
// integers the caller has set). Owner names compare without letter case
// and final dot; records of other names say nothing about this site. The
// number of such records; 0 for an answer whose questions cannot be
// skipped. Every read is bounded by the answer's end (at most
// ORVEX_ANSWER_MAX bytes are looked at); the walk stops at the first record
// that does not fit.
int orvex_mx_parse(const unsigned char* answer, int length, const char* asked, int* scores);

// Asks for the MX records of `name` as it stands (no search domain is
// tried after it), within the resolver's deadline, and reads them as above.
// 0 when the query fails; -1 when the client of watch_fd hung up first.
int getmx(int* scores, const char* name, int watch_fd);

#endif
