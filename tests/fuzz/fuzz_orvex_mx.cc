// Fuzz target: the category service's MX answers, read over bytes that may
// be cut, lie about their lengths or loop through compression pointers.
#include "orvex_keywords.h"
#include "orvex_mx.h"
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // A copy of exactly the input's size, so that a read past its end is
    // seen by the address sanitizer.
    std::vector<unsigned char> answer(data, data + size);
    int scores[ORVEX_SCORES] = {};
    // The name the corpus's answers ask for, so that their records count.
    int counted = orvex_mx_parse(answer.empty() ? nullptr : answer.data(), int(answer.size()), "site.cat.test", scores);
    if (counted < 0) abort();
    if (scores[ORVEX_SCORES - 1] != 0) abort();  // no keyword names the last score
    for (int score : scores)
        if (score < 0 || score > 65535) abort();
    return 0;
}
