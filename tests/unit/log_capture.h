// The activity-log lines putlog writes while a test runs: each capture has
// a buffer of its own, which putlog fills from its creation until it is
// freed, so a test neither sees another's lines nor leaks its buffer.
#ifndef QUORVANEL_TEST_LOG_CAPTURE_H
#define QUORVANEL_TEST_LOG_CAPTURE_H
#include "log.h"
#include <cstring>
#include <shared_mutex>
#include <string>

class LogCapture {
public:
    LogCapture() : buffer_(logbuffer_create()) {}
    ~LogCapture() { logbuffer_free(buffer_); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    LOGBUFFER* buffer() const { return buffer_; }
    // Lines caught that contain text.
    int count(const char* text) const {
        logbuffer_settle(buffer_);
        std::shared_lock<std::shared_mutex> hold(buffer_->lock);
        int n = 0;
        for (LOGBUFFER_ENTRY* e = buffer_->newest; e; e = e->older)
            if (strstr(e->line, text)) n++;
        return n;
    }
    bool has(const std::string& text) const { return count(text.c_str()) > 0; }
    // Every line caught, oldest first, each with its line feed.
    std::string all() const {
        logbuffer_settle(buffer_);
        std::shared_lock<std::shared_mutex> hold(buffer_->lock);
        std::string out;
        for (LOGBUFFER_ENTRY* e = buffer_->oldest; e; e = e->newer) out += std::string(e->line) + "\n";
        return out;
    }
    void clear() { logbuffer_clear(buffer_); }

private:
    LOGBUFFER* buffer_;
};

#endif
