// Repeated log lines: the decision for one more occurrence of a line, and
// log_repeated writing the first line, holding back repeats and reporting
// their count with the next line it writes.
#include "log.h"
#include "log_throttle.h"
#include <chrono>
#include <gtest/gtest.h>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// Builds a state field by field, so each table row below can give its starting point inline as
// written, last, held_back.
LogRepeat state_of(bool written, time_t last, unsigned held_back) {
    LogRepeat state;
    state.written = written;
    state.last = last;
    state.held_back = held_back;
    return state;
}

// Runs the decision alone, one step per row from a hand-made state, with the time passed in, so
// nothing here waits. With the last write at 1000 and an interval of 10, a repeat at 1009 is held
// back and the count goes from 41 to 42; at 1010 the line is due, reports 42 and the count returns
// to 0. A clock behind the last write also writes, or a large step back would silence the line for
// long.
TEST(LogRepeatStep, WritesFirstCountsRepeatsAndReportsThemAfterTheInterval) {
    struct Case {
        const char* what;
        LogRepeat state;
        time_t now;
        time_t interval;
        bool write;
        unsigned repeated;
        unsigned held_back_after;
    } cases[] = {
        {"first ever", state_of(false, 0, 0), 1000, 10, true, 0, 0},
        {"first ever at time 0", state_of(false, 0, 0), 0, 10, true, 0, 0},
        {"same second", state_of(true, 1000, 0), 1000, 10, false, 0, 1},
        {"inside the interval", state_of(true, 1000, 41), 1009, 10, false, 0, 42},
        {"interval over, none held", state_of(true, 1000, 0), 1010, 10, true, 0, 0},
        {"interval over, some held", state_of(true, 1000, 42), 1010, 10, true, 42, 0},
        {"long after", state_of(true, 1000, 3), 999999, 10, true, 3, 0},
        {"clock went back", state_of(true, 1000, 5), 900, 10, true, 5, 0},
        {"no interval", state_of(true, 1000, 0), 1000, 0, true, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LogRepeatStep step = log_repeat_step(c.state, c.now, c.interval);
        EXPECT_EQ(step.write, c.write);
        EXPECT_EQ(step.repeated, c.repeated);
        EXPECT_EQ(step.next.held_back, c.held_back_after);
        EXPECT_TRUE(step.next.written);
        // A held-back repeat leaves the last write time alone. If it moved, a steady flood would
        // keep pushing the interval ahead and never be written again.
        EXPECT_EQ(step.next.last, c.write ? c.now : c.state.last);
    }
}

class LogRepeated : public ::testing::Test {
protected:
    LOGBUFFER* buffer = nullptr;
    void SetUp() override {
        // Created once, by the first test to get here, and shared by the later ones; hence the
        // clearing on each set-up.
        static LOGBUFFER* shared = logbuffer_create();
        buffer = shared;
        logbuffer_clear(buffer);
        // Remembered keys outlast a test, so a key still inside its interval would have its first
        // line held back.
        log_repeats_forget();
    }
    // The buffered lines that contain `text`, oldest first.
    std::vector<std::string> lines_with(const std::string& text) const {
        std::vector<std::string> found;
        logbuffer_settle(buffer);
        // Held until the return, so the list cannot change during the walk; the strings returned
        // are copies and stay valid afterwards.
        std::shared_lock<std::shared_mutex> guard(buffer->lock);
        for (LOGBUFFER_ENTRY* e = buffer->oldest; e; e = e->newer)
            if (std::string(e->line).find(text) != std::string::npos) found.push_back(e->line);
        return found;
    }
};

TEST_F(LogRepeated, FloodWritesOneLinePerKey) {
    // The two keys alternate, so remembering just the latest line would write all 200. The 3600
    // second interval cannot run out during the loop.
    for (int i = 0; i < 100; i++) {
        log_repeated("test:a", 3600, LOG_ERROR, "flood %s %d", "a", 24);
        log_repeated("test:b", 3600, LOG_ERROR, "flood %s %d", "b", 24);
    }
    EXPECT_EQ(lines_with("flood a 24").size(), 1u);
    EXPECT_EQ(lines_with("flood b 24").size(), 1u);
    EXPECT_EQ(lines_with("repeated").size(), 0u);
    log_repeats_forget();
    log_repeated("test:a", 3600, LOG_ERROR, "flood %s %d", "a", 24);
    EXPECT_EQ(lines_with("flood a 24").size(), 2u);
}

TEST_F(LogRepeated, NextLineAfterTheIntervalCarriesTheCount) {
    log_repeated("test:count", 1, LOG_ERROR, "counted line");
    // A steady clock keeps a change of the system time from stretching or cutting the 5 second
    // bound.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (lines_with("counted line").size() < 2 && std::chrono::steady_clock::now() < deadline) {
        log_repeated("test:count", 1, LOG_ERROR, "counted line");
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::vector<std::string> lines = lines_with("counted line");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].find("repeated"), std::string::npos) << lines[0];
    size_t suffix = lines[1].find("counted line (repeated ");
    ASSERT_NE(suffix, std::string::npos) << lines[1];
    // The searched text is 23 characters long, so the number starts right after it; stoul stops at
    // the space behind the digits. The count depends on timing, so it need only be above 0.
    EXPECT_GT(std::stoul(lines[1].substr(suffix + 23)), 0u) << lines[1];
    EXPECT_EQ(lines[1].substr(lines[1].size() - 7), " times)");
}

}  // namespace
