// The performance log's rows: 63 columns in the header's order, signed
// deltas against the previous row, the process sizes with data before
// library, and no cut rows.
#include "performance_log.h"
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Drops the first character, the newline that starts a row, so the row must not be empty. A
// newline at the end stays in the last cell.
std::vector<std::string> fields(const std::string& row) {
    std::vector<std::string> out;
    std::stringstream in(row.substr(1));
    std::string cell;
    while (std::getline(in, cell, ',')) out.push_back(cell);
    return out;
}

// Values differ within each group, so two swapped columns show up in the comparison.
PerformanceSample sample() {
    PerformanceSample s;
    s.stamp = "20240102030405";
    for (int i = 0; i < PERFORMANCE_COUNTERS; ++i) s.counters[i] = uint64_t(10 + i);
    for (int i = 0; i < 5; ++i) s.threads[i] = uint32_t(i + 1);
    s.total_memory = 8ull * 1024 * 1024 * 1024;  // 8 TiB in KiB: no 32-bit overflow
    s.free_memory = 3;
    for (int i = 0; i < 6; ++i) s.sizes[i] = size_t(100 + i);
    s.load[0] = 0.5f;
    s.load[1] = 1.25f;
    s.load[2] = 2.0f;
    s.running = 2;
    s.total = 300;
    s.cpu[0] = 1.5;
    s.cpu[1] = 0.25;
    s.cpu[2] = 1.75;
    return s;
}

}  // namespace

TEST(PerformanceLegend, NamesSixtyThreeColumnsAndEndsTheLine) {
    std::string legend = performance_legend;
    EXPECT_EQ(fields("\n" + legend).size(), 63u);
    EXPECT_EQ(legend.back(), '\n');
    // Searching backwards from position 0 can only match at the very start, which makes this a
    // prefix check.
    EXPECT_EQ(legend.rfind("Time Stamp (YYYYMMDDhhmmss) , Elapsed Time , ", 0), 0u);
}

TEST(PerformanceRow, ColumnsInTheHeadersOrder) {
    // Starts out all zero, so in a first row each delta equals its value: counter 0 is 10 in
    // column 3 and again in column 32.
    PerformancePrevious previous;
    std::optional<std::string> row = performance_row(sample(), previous);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->front(), '\n');
    EXPECT_NE(row->back(), '\n');
    std::vector<std::string> f = fields(*row);
    // Must stop the test on a mismatch, since the loop below indexes up to the last column.
    ASSERT_EQ(f.size(), 63u) << *row;
    const struct {
        int column;  // as the header counts, from 1
        const char* value;
    } cases[] = {
        {1, "20240102030405"},
        {2, "0"},
        {3, "10"},
        {6, "13"},
        {7, "1"},
        {11, "5"},
        {12, "14"},
        {23, "25"},
        {24, "8589934592"},
        {25, "3"},
        {26, "100"},
        {30, "104"},
        {31, "105"},
        {32, "10"},
        {36, "1"},
        {41, "14"},
        {52, "25"},
        {53, "0.50"},
        {54, "1.25"},
        {55, "2.00"},
        {56, "2"},
        {57, "300"},
        {58, "1.500000"},
        {60, "1.750000"},
        {61, "1.500000"},
        {63, "1.750000"},
    };
    for (const auto& c : cases) EXPECT_EQ(f[c.column - 1], c.value) << "column " << c.column;
}

// The first call stores its sample in previous, and the second row is measured against it. The
// counters are unsigned, so a drop of 4 has to come out as "-4" and not as a huge number. Indexes
// here count from 0: f[44] is column 45.
TEST(PerformanceRow, DeltasAreSignedAgainstThePreviousRow) {
    PerformancePrevious previous;
    PerformanceSample first = sample();
    ASSERT_TRUE(performance_row(first, previous));
    PerformanceSample second = first;
    second.counters[8] -= 4;  // the server pool shrank
    second.counters[0] += 7;
    second.threads[1] -= 2;
    second.cpu[0] += 0.5;
    std::vector<std::string> f = fields(*performance_row(second, previous));
    EXPECT_EQ(f[31], "7");         // connections handled
    EXPECT_EQ(f[36], "-2");        // threads in use
    EXPECT_EQ(f[44], "-4");        // outbound connections in pool
    EXPECT_EQ(f[60], "0.500000");  // user time
    EXPECT_EQ(f[33], "0");
}

TEST(PerformanceRow, ARowTooLongIsNotWrittenAndKeepsThePreviousValues) {
    PerformancePrevious previous;
    PerformanceSample s = sample();
    // The largest counters take 20 digits each, and 1e300 with six decimals takes 301 digits
    // before the point, which together overrun the row.
    for (int i = 0; i < PERFORMANCE_COUNTERS; ++i) s.counters[i] = UINT64_MAX;
    s.cpu[0] = s.cpu[1] = s.cpu[2] = 1e300;
    EXPECT_FALSE(performance_row(s, previous));
    // A refused row leaves the previous values alone, so the next row's deltas still count from
    // the last row that was made.
    EXPECT_EQ(previous.counters[0], 0u);
}

TEST(PerformanceStatm, DataComesBeforeLibrary) {
    size_t sizes[6] = {};
    ASSERT_TRUE(performance_statm_parse("10 20 30 40 50 60 70\n", 4096, sizes));
    // Pages become KiB, so at 4096 bytes a page 10 turns into 40. The fifth and sixth inputs trade
    // places: 60 pages give 240 ahead of the 200 from 50. The seventh is not stored.
    const size_t expected[6] = {40, 80, 120, 160, 240, 200};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(sizes[i], expected[i]) << i;
    // Too few numbers are refused instead of being filled up with zeros.
    EXPECT_FALSE(performance_statm_parse("10 20 30\n", 4096, sizes));
    EXPECT_FALSE(performance_statm_parse("", 4096, sizes));
}
