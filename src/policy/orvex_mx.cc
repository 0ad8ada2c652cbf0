// The category service's MX answers: one query, and the walk over its
// records. The walk trusts nothing in the answer: it may be cut at the
// buffer's end or written to hurt.
#include "orvex_mx.h"
#include "orvex_keywords.h"
#include <arpa/nameser.h>
#include <netinet/in.h>
#include <resolv.h>
#include <string>

namespace {

constexpr int HEADER_SIZE = 12;
constexpr int FIXED_FIELDS = 10;  // type, class, time to live, data length
constexpr int MX_TYPE = 15;

unsigned read16(const unsigned char* at) { return unsigned(at[0]) << 8 | at[1]; }

// The keyword index of an exchange name, without a final dot; -1 for a name
// that is not a keyword as a whole.
int exchange_index(std::string name) {
    while (!name.empty() && name.back() == '.') name.pop_back();
    return orvex_keyword_index(name);
}

}  // namespace

int orvex_mx_parse(const unsigned char* answer, int length, int* scores) {
    if (!answer || length < HEADER_SIZE) return 0;
    if (length > ORVEX_ANSWER_MAX) length = ORVEX_ANSWER_MAX;
    const unsigned char* end = answer + length;
    const unsigned char* at = answer + HEADER_SIZE;
    for (unsigned questions = read16(answer + 4); questions > 0; questions--) {
        int skipped = dn_skipname(at, end);
        if (skipped < 0 || end - at - skipped < 4) return 0;
        at += skipped + 4;
    }
    int counted = 0;
    char name[ORVEX_ANSWER_MAX];
    while (at < end) {
        int owner = dn_expand(answer, end, at, name, sizeof name);
        if (owner < 0) break;
        at += owner;
        if (end - at < FIXED_FIELDS) break;
        unsigned type = read16(at);
        long data_length = read16(at + 8);
        at += FIXED_FIELDS;
        if (end - at < data_length) break;  // a cut record ends the walk
        // The exchange starts inside the record (it may point back into the
        // message for the rest of it).
        if (type == MX_TYPE && data_length > 2 && dn_expand(answer, end, at + 2, name, sizeof name) >= 0) {
            int index = exchange_index(name);
            if (index >= 0) {
                scores[index] = int(read16(at));
                counted++;
            }
        }
        at += data_length;
    }
    return counted;
}

int getmx(int* scores, const char* name) {
    unsigned char answer[ORVEX_ANSWER_MAX];
    int length = res_query(name, C_IN, MX_TYPE, answer, sizeof answer);
    if (length < 0) return 0;
    // The resolver reports the whole answer's length even when it kept less.
    if (length > int(sizeof answer)) length = sizeof answer;
    return orvex_mx_parse(answer, length, scores);
}
