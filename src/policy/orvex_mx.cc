// The category service's MX answers: one query, and the walk over its
// records. The walk trusts nothing in the answer: it may be cut at the
// buffer's end or written to hurt.
#include "orvex_mx.h"
#include "orvex_keywords.h"
#include "orvex_text.h"
#include "resolver.h"
#include <algorithm>
#include <arpa/nameser.h>
#include <cctype>
#include <netinet/in.h>
#include <resolv.h>
#include <string>
#include <vector>

namespace {

constexpr int HEADER_SIZE = 12;
constexpr int FIXED_FIELDS = 10;  // type, class, time to live, data length
constexpr int CNAME_TYPE = 5;
constexpr int MX_TYPE = 15;

unsigned read16(const unsigned char* at) { return unsigned(at[0]) << 8 | at[1]; }

// A name as owners are compared: lower case, without a final dot.
std::string name_plain(const std::string& name) {
    std::string plain = orvex_site_plain(name);
    for (char& c : plain) c = (char)tolower((unsigned char)c);
    return plain;
}

// The keyword index of an exchange name, without a final dot; -1 for a name
// that is not a keyword as a whole.
int exchange_index(const std::string& name) { return orvex_keyword_index(orvex_site_plain(name)); }

// One record of the walk: its owner and where its data lies.
struct Record {
    std::string owner;  // as name_plain gives it
    unsigned type;
    const unsigned char* data;
    long length;
};

// The records that fit in the answer, in their order, after its questions;
// false when a question cannot be skipped.
bool records_read(const unsigned char* answer, const unsigned char* end, std::vector<Record>& records) {
    const unsigned char* at = answer + HEADER_SIZE;
    for (unsigned questions = read16(answer + 4); questions > 0; questions--) {
        int skipped = dn_skipname(at, end);
        if (skipped < 0 || end - at - skipped < 4) return false;
        at += skipped + 4;
    }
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
        records.push_back(Record{name_plain(name), type, at, data_length});
        at += data_length;
    }
    return true;
}

// The asked name and every name its CNAME records lead to, in any order of
// the records; a loop ends when no record adds a name.
std::vector<std::string> chain_of(const unsigned char* answer, const unsigned char* end, const std::string& asked,
                                  const std::vector<Record>& records) {
    std::vector<std::string> chain{asked};
    char name[ORVEX_ANSWER_MAX];
    for (bool grown = true; grown;) {
        grown = false;
        for (const Record& r : records) {
            if (r.type != CNAME_TYPE || std::find(chain.begin(), chain.end(), r.owner) == chain.end()) continue;
            if (dn_expand(answer, end, r.data, name, sizeof name) < 0) continue;
            std::string target = name_plain(name);
            if (std::find(chain.begin(), chain.end(), target) != chain.end()) continue;
            chain.push_back(target);
            grown = true;
        }
    }
    return chain;
}

}  // namespace

int orvex_mx_parse(const unsigned char* answer, int length, const char* asked, int* scores) {
    if (!answer || !asked || length < HEADER_SIZE) return 0;
    if (length > ORVEX_ANSWER_MAX) length = ORVEX_ANSWER_MAX;
    const unsigned char* end = answer + length;
    std::vector<Record> records;
    if (!records_read(answer, end, records)) return 0;
    const std::vector<std::string> chain = chain_of(answer, end, name_plain(asked), records);
    int counted = 0;
    char name[ORVEX_ANSWER_MAX];
    for (const Record& r : records) {
        if (r.type != MX_TYPE || r.length <= 2) continue;
        if (std::find(chain.begin(), chain.end(), r.owner) == chain.end()) continue;
        // The exchange starts inside the record (it may point back into the
        // message for the rest of it).
        if (dn_expand(answer, end, r.data + 2, name, sizeof name) < 0) continue;
        int index = exchange_index(name);
        if (index >= 0) {
            scores[index] = int(read16(r.data));
            counted++;
        }
    }
    return counted;
}

int getmx(int* scores, const char* name, int watch_fd) {
    std::vector<unsigned char> answer;
    DnsResult result = dns_query(name, MX_TYPE, &answer, watch_fd);
    if (result == DnsResult::ABANDONED) return -1;
    if (result != DnsResult::FOUND) return 0;
    // Answers longer than the buffer the walk reads are read only that far.
    return orvex_mx_parse(answer.data(), int(answer.size()), name, scores);
}
