// Sending cached objects to a client's socket: whole, after a response
// head, and following a writer from another thread (also one that stalls or
// gives up); and the progress page of a download still being written.
#include "cache_fixture.h"
#include "cache.h"
#include "connection.h"
#include "connection_link.h"
#include "header.h"
#include <chrono>
#include <future>
#include <gtest/gtest.h>
#include <memory>
#include <string>

namespace {

// The cache fixture under its own suite name.
class CacheDelivery : public CacheTest {};

TEST_F(CacheDelivery, ReaderFollowsWriterAcrossThreadsWhileTheMappingMoves) {
    load(store_entry(directory) + refresh_entry(1, 3600, 3600));
    std::string url = "http://follow.example/big";
    // Announced short, so the mapping grows step by step and may move.
    std::string header = response(10);
    CACHEMAP* writer = create(url, header);
    ASSERT_NE(writer, nullptr);
    CACHEMAP* reader = cache->cache_open(nullptr, url.c_str(), nullptr, 0);
    // The reader gets the writer's own mapping, not a second one, so both work on one object and
    // each of them has to close it.
    ASSERT_EQ(reader, writer);
    // 4 MiB against the 10 bytes announced: enough to make the mapping grow many times, and more
    // than the socket is expected to hold unread.
    std::string body = pattern(4 << 20);
    auto sent = std::async(std::launch::async, [&] { return cache->send(reader, link->connection, SIDE_CLIENT); });
    // The client reads nothing yet: the follower blocks in its write, and the
    // writer must still be able to add every byte.
    auto writing = std::async(std::launch::async, [&] {
        for (size_t at = 0; at < body.size(); at += 50000) {
            // 4194304 bytes go in as 83 pieces of 50000 and a last one of 44304.
            size_t n = std::min<size_t>(50000, body.size() - at);
            if (cache->add(writer, body.data() + at, (unsigned)n) != 0) return false;
        }
        // Closing as complete is what lets the follower end: until then, having sent what is there
        // does not mean the body is whole.
        cache->cache_close(writer, true);
        return true;
    });
    // The wait stands before the first read on purpose. If the client were read earlier, a writer
    // held up by the blocked follower would be freed and the test would not notice.
    ASSERT_EQ(writing.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "writer blocked by a follower";
    EXPECT_TRUE(writing.get());
    std::string got = ConnectionLink::read_some(link->client_peer, body.size(), 5000);
    ASSERT_EQ(sent.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(sent.get(), (long)body.size());
    // Compared inside EXPECT_TRUE so that a failure prints the length and not two bodies of 4 MiB.
    EXPECT_TRUE(got == body) << "got " << got.size() << " bytes";
    cache->cache_close(reader, false);
    // The file holds the response head as created, then the body, even though the announced length
    // was far too small.
    EXPECT_EQ(file_contents(path_of(url)), header + body);
    expect_counters_exact();
}

TEST_F(CacheDelivery, FollowerOfAWriterThatGivesUpReportsFailure) {
    load(refresh_entry(1, 3600, 3600));
    std::string url = "http://follow.example/cut";
    CACHEMAP* writer = create(url, response(100000));
    ASSERT_NE(writer, nullptr);
    CACHEMAP* reader = cache->cache_open(nullptr, url.c_str(), nullptr, 0);
    ASSERT_EQ(reader, writer);
    std::string part = pattern(1000);
    ASSERT_EQ(cache->add(writer, part.data(), (unsigned)part.size()), 0);
    auto sent = std::async(std::launch::async, [&] { return cache->send(reader, link->connection, SIDE_CLIENT); });
    // Reading the part first proves that the follower has started and sent what there is, so the
    // writer gives up while it is being followed and not before.
    EXPECT_EQ(ConnectionLink::read_some(link->client_peer, part.size(), 5000), part);
    cache->invalidate(writer);  // the server went away
    ASSERT_EQ(sent.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    // A body cut short is reported as a failure, although 1000 of its 100000 bytes went out.
    EXPECT_EQ(sent.get(), -1);
    EXPECT_EQ(body_of(reader), "<none>");
    cache->cache_close(reader, false);
    // Checked once the reader has let go as well, when neither side holds the object any more.
    EXPECT_FALSE(cache->exists(url.c_str()));
    expect_counters_exact();
}

// A follower whose writer gives up still says how much of the body it
// wrote: what arrived before the failure, below and above one step's copy.
TEST_F(CacheDelivery, FollowerOfAWriterThatGivesUpCountsWhatItSent) {
    load(refresh_entry(1, 3600, 3600));
    const std::string head = "HTTP/1.1 200 OK\r\n\r\n";
    // The rounds share one connection, so each must read exactly what was sent, or the leftover
    // would open the next round's answer. Each has its own URL, so that no round meets an earlier
    // object.
    for (size_t arrived : {size_t(0), size_t(1), size_t(65536), size_t(65537), size_t(200000)}) {
        SCOPED_TRACE(arrived);
        std::string url = "http://follow.example/counted-" + std::to_string(arrived);
        CACHEMAP* writer = create(url, response(300000));
        ASSERT_NE(writer, nullptr);
        CACHEMAP* reader = cache->cache_open(nullptr, url.c_str(), nullptr, 0);
        ASSERT_EQ(reader, writer);
        std::string part = pattern(arrived);
        // With 0 there is nothing to add, and the follower has only the head to send.
        if (arrived) {
            ASSERT_EQ(cache->add(writer, part.data(), (unsigned)part.size()), 0);
        }
        // Starts at -2, which is neither the failure value nor a possible count, so a `send` that
        // left it untouched would show.
        long body_sent = -2;
        auto sent = std::async(std::launch::async,
                               [&] { return cache->send(reader, link->connection, SIDE_CLIENT, head, 0, &body_sent); });
        // The head arrives even if no byte of the body ever does; for 0 the client reads the head
        // alone.
        EXPECT_EQ(ConnectionLink::read_some(link->client_peer, head.size() + part.size(), 5000), head + part);
        cache->invalidate(writer);  // the server went away
        ASSERT_EQ(sent.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        EXPECT_EQ(sent.get(), -1);
        // Read only after get() has returned, when the sending thread has finished writing to it.
        // The count leaves out the head.
        EXPECT_EQ(body_sent, (long)arrived);
        cache->cache_close(reader, false);
        EXPECT_FALSE(cache->exists(url.c_str()));
    }
    expect_counters_exact();
}

TEST_F(CacheDelivery, FollowerGivesUpOnAStalledWriter) {
    load(refresh_entry(1, 3600, 3600));
    // Set before the sending thread starts, and low enough for the follower to give up well within
    // the ten seconds waited for below.
    link->connection->timeout = 1;
    std::string url = "http://follow.example/stall";
    // 100 bytes are announced and none is added, and the writer neither closes nor gives up, so
    // only the timeout can end the follower.
    CACHEMAP* writer = create(url, response(100));
    ASSERT_NE(writer, nullptr);
    CACHEMAP* reader = cache->cache_open(nullptr, url.c_str(), nullptr, 0);
    auto sent = std::async(std::launch::async, [&] { return cache->send(reader, link->connection, SIDE_CLIENT); });
    ASSERT_EQ(sent.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(sent.get(), -1);
    cache->cache_close(reader, false);
    cache->invalidate(writer);
    EXPECT_FALSE(cache->exists(url.c_str()));
}

TEST_F(CacheDelivery, FinishedObjectIsSentWhole) {
    load(refresh_entry(1, 3600, 3600));
    std::string body = pattern(100000);
    ASSERT_TRUE(store("http://send.example/", body));
    CACHEMAP* object = cache->cache_open(nullptr, "http://send.example/", nullptr, 0);
    ASSERT_NE(object, nullptr);
    // The client reads on another thread because `send` runs on this one: 100000 bytes may be more
    // than the socket takes unread, and then `send` would wait for a reader that never comes.
    auto got = std::async(std::launch::async, [&] { return ConnectionLink::read_some(link->client_peer, body.size()); });
    EXPECT_EQ(cache->send(object, link->connection, SIDE_CLIENT), (long)body.size());
    EXPECT_EQ(got.get(), body);
    cache->cache_close(object, false);
}

TEST_F(CacheDelivery, HeadGoesBeforeTheBodyWhateverItsSize) {
    load(refresh_entry(1, 3600, 3600));
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: n\r\n\r\n";
    // Small bodies join the head in one write, large ones follow it.
    for (size_t length : {size_t(1), size_t(1024), size_t(65536), size_t(65537), size_t(300000)}) {
        SCOPED_TRACE(length);
        std::string url = "http://head.example/" + std::to_string(length);
        std::string body = pattern(length);
        ASSERT_TRUE(store(url, body));
        CACHEMAP* object = cache->cache_open(nullptr, url.c_str(), nullptr, 0);
        ASSERT_NE(object, nullptr);
        auto got = std::async(std::launch::async,
                              [&] { return ConnectionLink::read_some(link->client_peer, head.size() + body.size()); });
        // The result counts the body alone: for a length of 1 the client gets 39 bytes, 38 of them
        // the head, and `send` returns 1. The head goes out as given, its "n" included.
        EXPECT_EQ(cache->send(object, link->connection, SIDE_CLIENT, head), (long)body.size());
        EXPECT_EQ(got.get(), head + body);
        cache->cache_close(object, false);
    }
}

TEST_F(CacheDelivery, HeadGoesBeforeAFollowedBody) {
    load(refresh_entry(1, 3600, 3600));
    const std::string head = "HTTP/1.1 200 OK\r\n\r\n";
    std::string url = "http://head.example/follow";
    std::string body = pattern(3000);
    CACHEMAP* writer = create(url, response(body.size()));
    ASSERT_NE(writer, nullptr);
    CACHEMAP* reader = cache->cache_open(nullptr, url.c_str(), nullptr, 0);
    ASSERT_EQ(reader, writer);
    auto sent = std::async(std::launch::async, [&] { return cache->send(reader, link->connection, SIDE_CLIENT, head); });
    // The head is read before a single byte of the body exists, which shows that it does not wait
    // for the body.
    EXPECT_EQ(ConnectionLink::read_some(link->client_peer, head.size(), 5000), head);
    ASSERT_EQ(cache->add(writer, body.data(), (unsigned)body.size()), 0);
    cache->cache_close(writer, true);
    ASSERT_EQ(sent.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(sent.get(), (long)body.size());
    // The body is read only after the sender has ended, which works because 3000 bytes fit in the
    // socket's buffers.
    EXPECT_EQ(ConnectionLink::read_some(link->client_peer, body.size(), 5000), body);
    cache->cache_close(reader, false);
}

// The rest of a body whose start went out already: from the byte given on,
// of a finished object and of one still being written.
TEST_F(CacheDelivery, RestOfABodyGoesFromItsOffset) {
    load(refresh_entry(1, 3600, 3600));
    std::string body = pattern(300000);
    // The last offset equals the length: nothing is left, and `send` returns 0 rather than a
    // failure. 299999 leaves one byte, and 65536 leaves 234464.
    for (uint32_t from : {0u, 1u, 65536u, 299999u, 300000u}) {
        SCOPED_TRACE(from);
        std::string url = "http://rest.example/" + std::to_string(from);
        ASSERT_TRUE(store(url, body));
        CACHEMAP* object = cache->cache_open(nullptr, url.c_str(), nullptr, 0);
        ASSERT_NE(object, nullptr);
        auto got = std::async(std::launch::async,
                              [&] { return ConnectionLink::read_some(link->client_peer, body.size() - from, 2000); });
        EXPECT_EQ(cache->send(object, link->connection, SIDE_CLIENT, std::string(), from), long(body.size() - from));
        EXPECT_EQ(got.get(), body.substr(from));
        cache->cache_close(object, false);
    }
    std::string url = "http://rest.example/followed";
    CACHEMAP* writer = create(url, response(body.size()));
    ASSERT_NE(writer, nullptr);
    CACHEMAP* reader = cache->cache_open(nullptr, url.c_str(), nullptr, 0);
    ASSERT_EQ(reader, writer);
    // Of the first 100000 bytes the follower skips 70000, so 30000 can go out at once and the rest
    // has to wait for the writer.
    ASSERT_EQ(cache->add(writer, body.data(), 100000), 0);
    auto sent =
        std::async(std::launch::async, [&] { return cache->send(reader, link->connection, SIDE_CLIENT, "", 70000); });
    EXPECT_EQ(ConnectionLink::read_some(link->client_peer, 30000, 5000), body.substr(70000, 30000));
    ASSERT_EQ(cache->add(writer, body.data() + 100000, unsigned(body.size() - 100000)), 0);
    cache->cache_close(writer, true);
    EXPECT_EQ(ConnectionLink::read_some(link->client_peer, body.size() - 100000, 5000), body.substr(100000));
    ASSERT_EQ(sent.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    // 30000 bytes from the first part and 200000 from the second make 230000; the skipped start is
    // not counted.
    EXPECT_EQ(sent.get(), long(body.size() - 70000));
    cache->cache_close(reader, false);
}

// What the request driver answers for a download still being written: the
// progress page's figures, taken from the held object.
TEST_F(CacheDelivery, HeldObjectFeedsProgressPage) {
    load(refresh_entry(1, 3600, 3600));
    CACHEMAP* object = create("http://m.example/progress", response(100));
    ASSERT_NE(object, nullptr);
    // 40 of the 100 announced bytes, so that the amount received and the full size cannot be
    // mistaken for each other.
    ASSERT_EQ(cache->add(object, pattern(40).data(), 40), 0);
    // The global is what the callers reach; it never outlives this test.
    std::unique_ptr<CacheSection*, void (*)(CacheSection**)> restore(&cache_section,
                                                                     [](CacheSection** p) { *p = nullptr; });
    // Set after the guard exists. The guard's deleter frees nothing and only puts null back,
    // however the test is left.
    cache_section = cache.get();
    CONNECTION_T* reader = link->connection;
    // The figures land in the connection's variables as text. SIZE comes from the announced
    // length, since only 40 bytes are there so far.
    cache->send_status(reader, object);
    EXPECT_EQ(reader->variables["TRANSFERRED"], "40");
    EXPECT_EQ(reader->variables["SIZE"], "100");
    EXPECT_EQ(reader->variables["MTIME"], std::to_string(object->stored));
    cache->cache_close(object, false);
}

}  // namespace
