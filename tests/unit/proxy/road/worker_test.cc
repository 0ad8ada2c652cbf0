/*
 * Exercises a worker at three levels: its quick-wait formula, the reset between two requests, and
 * live connections over Unix socket pairs. For the live part a fixture puts a connection into the
 * thread table, a worker answers it through a stub processor, and a kept-alive connection is
 * parked in a client pool until a separate thread passes it back to the workers. Limits, pools and
 * the processor list are process-wide, so they are swapped in before a test and put back
 * afterwards. Worker and pool threads run beside the test, so results are polled for, and the
 * threads must have ended before the pool is deleted.
 */
#include "worker.h"
#include "clientpool.h"
#include "connection.h"
#include "eventually.h"
#include "filebuf.h"
#include "global.h"
#include "header.h"
#include "mem.h"
#include "performance_log.h"
#include "processors.h"
#include "serverpool.h"
#include "settings.h"
#include "socket.h"
#include "spare_block.h"
#include "threads.h"
#include "urlcommand.h"
#include <gtest/gtest.h>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

// ---- the quick-wait formula ----

TEST(WorkerQuickWait, FavoursLowSlots) {
    // The expected waits agree with base * 1000 * (maxthreads - slot) / (maxthreads + slot *
    // factor), rounded down. Slot 8192 of 16384 with base 60 gives 60000 * 8192 / 24576 = 20000
    // for factor 1, and 60000 * 8192 / 40960 = 12000 for factor 3. Results stay between 0 and
    // INT_MAX: a base of 2000000000 would give 2000000000000 in slot 0 and is capped.
    struct Case {
        int slot, maxthreads, base, overload, wait;
    } cases[] = {
        {0, 16384, 1, 1, 1000},  // milliseconds: the low slots wait almost the whole second
        {1, 16384, 1, 1, 999},
        {16383, 16384, 1, 1, 0},
        {0, 16384, 60, 1, 60000},
        {8192, 16384, 60, 1, 20000},
        {8192, 16384, 60, 3, 12000},  // a larger factor shortens high slots
        {8192, 16384, 60, 0, 20000},  // factors of 0 or below count as 1
        {8192, 16384, 60, -4, 20000},
        {0, 16384, 2000000000, 1, INT_MAX},  // no wrap-around with large bases
        {100, 16384, INT_MAX, 1000000, 349638952},
        {0, 8, -5, 1, 0},  // a negative base waits not at all
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "slot " << c.slot << " base " << c.base << " factor " << c.overload);
        EXPECT_EQ(worker_quick_wait(c.slot, c.maxthreads, c.base, c.overload), c.wait);
    }
}

// ---- finishing a request ----

bool descriptor_open(int fd) { return fcntl(fd, F_GETFD) != -1; }

// Has no destructor on purpose of ownership: ends[0] is given to a Socket, which closes it, and
// the tests close ends[1] by hand. Closing ends[0] here as well could hit a descriptor number
// already in use for something else.
struct Pair {
    int ends[2];
    Pair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0); }
};

// A connection in the state a served request leaves it in.
CONNECTION_T* served_connection(int client_fd, int server_fd, HEADER* response) {
    // Members get values unlike those a reset leaves, so that a missed reset shows:
    // transfer_allowance is 123 where -1 is expected later, and bytes_in is 5000 where 0 is.
    CONNECTION_T* c = connection_new();
    c->thread_slot = 3;
    c->client_id = 77;
    c->client = new Socket(client_fd);
    c->server = new Socket(server_fd);
    c->auth_state = 2;
    c->client_ip = xstrdup("192.0.2.1");
    c->interface_ip = xstrdup("192.0.2.254");
    c->listen_port = 8080;
    c->requests = 4;
    c->keepalive = 1;
    // With 0 the server connection is closed at the end of the request; tests about reuse or a
    // failed transfer overwrite this before calling worker_request_finish.
    c->server_keepalive = 0;
    c->bytes_in = 5000;
    c->transfer_allowance = 123;
    c->request_length = 40;
    c->upload_limit = 456;
    c->proxy_authorization = xstrdup("Basic eDp5");
    c->forward_host = xstrdup("upstream.example");
    c->forward_port = 3128;
    c->forward_mode = FORWARD_HTTP;
    c->user = xstrdup("alice@192.0.2.1");
    c->auth_user = xstrdup("alice");
    c->forward_user = xstrdup("fwd");
    c->ldap_profiles.push_back("staff");
    c->interface_user = "admin";
    c->permissions = PERM_PROXY | PERM_CONNECT;
    c->bypass = BYPASS_URL_FILTER;
    c->access_flags = 0x1;
    c->profiles.push_back("default");
    c->header = header_new();
    c->rheader = response;
    c->body = new Filebuf();
    c->body->Add("form=1", 6);
    // A local array gives the parser text it may write to, which a string literal would not.
    char commands[] = "xx--fresh.xx--offline.example.org";
    c->url_commands = url_command_parse(commands);
    EXPECT_NE(c->url_commands, nullptr);
    c->variables["IP"] = "192.0.2.1";
    c->category_scores[0] = 5;
    c->category_scores[31] = 9;
    c->category_looked_up = true;
    // The same number as client_id; the pool test passes 77 to Find to get the server connection
    // back.
    c->pool_owner = 77;
    c->ctimeout = 11;
    c->timeout = 12;
    c->keeptimeout = 13;
    c->flags = CONN_PROCESS | CONN_NO_BODY;
    return c;
}

// Splits the members into three groups: those released or reset, those the keep-alive decision
// still reads, and those that live as long as the client connection. A new member of the
// connection belongs in one of them.
TEST(WorkerRequestFinish, ResetsThePerRequestMembersOnly) {
    Pair client, server;
    HEADER* response = header_new();  // its user frees it, not the reset
    CONNECTION_T* c = served_connection(client.ends[0], server.ends[0], response);
    // Kept to show later that the client socket is the same object, not a replacement.
    Socket* client_socket = c->client;

    worker_request_finish(c);

    // Released or reset after every request.
    EXPECT_EQ(c->server, nullptr);
    // A null pointer alone would not reveal a leaked descriptor. The check has to come before
    // anything opens a new one, since the system hands out the lowest free number again.
    EXPECT_FALSE(descriptor_open(server.ends[0]));  // not reusable: closed
    EXPECT_EQ(c->header, nullptr);
    EXPECT_EQ(c->rheader, nullptr);
    EXPECT_EQ(c->body, nullptr);
    EXPECT_EQ(c->cachemap, nullptr);
    EXPECT_EQ(c->url_commands, nullptr);
    EXPECT_EQ(c->htmlstream, nullptr);
    EXPECT_EQ(c->forward_host, nullptr);
    EXPECT_TRUE(c->variables.empty());
    EXPECT_TRUE(c->profiles.empty());
    EXPECT_TRUE(c->ldap_profiles.empty());
    EXPECT_EQ(c->permissions, 0u);
    // The helper stored 5 and 9 here; the reset value is -1, not 0.
    for (int score : c->category_scores) EXPECT_EQ(score, -1);
    EXPECT_FALSE(c->category_looked_up);
    // Counters and allowances of the request start afresh.
    EXPECT_EQ(c->bytes_in, 0u);
    EXPECT_EQ(c->request_length, 0u);
    // Counters go back to 0 but the two allowances go back to -1, so clearing the whole group to
    // zero would break these checks.
    EXPECT_EQ(c->transfer_allowance, -1);
    EXPECT_EQ(c->upload_limit, -1);

    // Left for the keep-alive decision that follows.
    EXPECT_EQ(c->flags, uint32_t(CONN_PROCESS | CONN_NO_BODY));
    EXPECT_EQ(c->keepalive, 1);
    EXPECT_EQ(c->requests, 4);

    // The connection's own members.
    EXPECT_EQ(c->client, client_socket);
    EXPECT_TRUE(descriptor_open(client.ends[0]));
    EXPECT_EQ(c->thread_slot, 3);
    EXPECT_EQ(c->client_id, 77u);
    EXPECT_EQ(c->auth_state, 2);
    EXPECT_STREQ(c->client_ip, "192.0.2.1");
    EXPECT_STREQ(c->interface_ip, "192.0.2.254");
    EXPECT_EQ(c->listen_port, 8080);
    EXPECT_STREQ(c->proxy_authorization, "Basic eDp5");
    EXPECT_STREQ(c->user, "alice@192.0.2.1");
    EXPECT_STREQ(c->auth_user, "alice");
    EXPECT_STREQ(c->forward_user, "fwd");
    EXPECT_EQ(c->interface_user, "admin");
    EXPECT_EQ(c->bypass, uint32_t(BYPASS_URL_FILTER));
    EXPECT_EQ(c->access_flags, 0x1u);
    EXPECT_EQ(c->pool_owner, 77u);
    EXPECT_EQ(c->ctimeout, 11);
    EXPECT_EQ(c->timeout, 12);
    EXPECT_EQ(c->keeptimeout, 13);

    // The reset dropped the connection's pointer to this header without freeing it, so it is freed
    // here and net_close cannot reach it.
    http_header_free(response);
    net_close(c);
    close(client.ends[1]);
    close(server.ends[1]);
}

TEST(WorkerRequestFinish, FailedTransferReusesNeitherSide) {
    Pair client, server;
    CONNECTION_T* c = served_connection(client.ends[0], server.ends[0], nullptr);
    // Both sides start out reusable, the client side through the helper's keepalive of 1. The
    // failure flag alone must therefore bring both to 0 and close the server socket instead of
    // pooling it.
    c->server_keepalive = 1;
    c->flags |= CONN_TRANSFER_FAILED;

    worker_request_finish(c);

    EXPECT_EQ(c->keepalive, 0);
    EXPECT_EQ(c->server_keepalive, 0);
    EXPECT_EQ(c->server, nullptr);
    EXPECT_FALSE(descriptor_open(server.ends[0]));
    net_close(c);
    close(client.ends[1]);
    close(server.ends[1]);
}

// The pool key names the place the socket is connected to. An HTTP upstream gives
// proxy.example:3128; without a forward_host the origin's name is used, yet still with the forward
// port, giving origin.example:3128. SOCKS keeps origin.example:8000. A server_keepalive of -1 is
// treated like 0: closed, not pooled.
TEST(WorkerRequestFinish, ReusableServerGoesToThePoolUnderWhereItLeads) {
    struct Case {
        const char* name;
        int server_keepalive;
        int forward_mode;
        const char* forward_host;
        const char* key_host;  // null: not pooled
        int key_port;
    } cases[] = {
        {"direct", 1, FORWARD_DIRECT, nullptr, "origin.example", 8000},
        {"through an upstream proxy", 1, FORWARD_HTTP, "proxy.example", "proxy.example", 3128},
        {"upstream proxy without a host of its own", 1, FORWARD_HTTP, nullptr, "origin.example", 3128},
        {"SOCKS keeps the origin as key", 1, FORWARD_SOCKS5, "socks.example", "origin.example", 8000},
        {"not reusable", 0, FORWARD_DIRECT, nullptr, nullptr, 0},
        {"undecided", -1, FORWARD_DIRECT, nullptr, nullptr, 0},
    };
    ServerPool* saved = global_create()->serverpool;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // A new pool for each row, so a socket left by one row cannot satisfy the lookup of
        // another.
        ServerPool pool;
        global->serverpool = &pool;
        Pair client, server;
        CONNECTION_T* c = served_connection(client.ends[0], server.ends[0], nullptr);
        Socket* socket = c->server;
        header_text_set(&c->header->scheme, "http");
        header_text_set(&c->header->host, "origin.example");
        c->header->port = 8000;
        c->server_keepalive = k.server_keepalive;
        c->forward_mode = k.forward_mode;
        // Frees the name set by the helper before replacing it. Some rows have no host, so xstrdup
        // is handed null here and has to return null for them.
        free(c->forward_host);
        c->forward_host = xstrdup(k.forward_host);
        c->forward_port = 3128;

        worker_request_finish(c);

        EXPECT_EQ(c->server, nullptr);
        if (k.key_host) {
            // Looks the socket up by scheme, host, port and owner after the request header is
            // gone, and expects the very same object. The test then owns it and deletes it.
            EXPECT_EQ(pool.Find("http", k.key_host, k.key_port, nullptr, nullptr, 77), socket);
            delete socket;
        } else {
            EXPECT_TRUE(pool.entries.empty());
            EXPECT_FALSE(descriptor_open(server.ends[0]));
        }
        c->pool_owner = (uint32_t)-1;  // nothing private left to close
        net_close(c);
        close(client.ends[1]);
        close(server.ends[1]);
    }
    // The last pool was a local of the loop and no longer exists, so the global pointer must not
    // keep its address.
    global->serverpool = saved;
}

// ---- serving connections: workers, the client pool and the request driver ----

constexpr auto BOUND = std::chrono::seconds(15);

std::atomic<int> handbacks{0};
int counting_handback(CONNECTION_T* connection) {
    // Counted before the connection is passed on, so a test that has read the answer to a parked
    // connection's next request also sees the count.
    ++handbacks;
    return process_new(connection);
}

// Two flags replace a join: the test sets stop, and the thread sets stopped when it has finished
// with the pool.
struct PoolThread {
    ClientPool* pool;
    std::atomic<bool> stop{false};
    std::atomic<bool> stopped{false};
};

void* pool_thread_body(void* arg) {
    auto* thread = static_cast<PoolThread*>(arg);
    while (!thread->stop) thread->pool->Pass(1);
    // The last access to shared memory. Once this is seen, TearDown may delete the pool and the
    // fixture may go away, so nothing that uses either can follow it.
    thread->stopped = true;
    return nullptr;
}

// Every request these tests send is answered "404 Not Found" with no body
// by the authentication stage, so that the worker loop is exercised without
// templates or servers.
int answer_not_found(CONNECTION_T* connection, Filebuf*) {
    connection->rheader = header_new();
    connection->rheader->request_kind = HDR_RESPONSE;
    connection->rheader->status_code = 404;
    return 1;
}

}  // namespace

// Stands in for the C library's trim, for the code linked into these tests,
// so that a test can see who trims the allocator.
std::atomic<int> allocator_trims{0};
// Needs C linkage and a place outside the unnamed namespace; inside it the function would be local
// to this file and other code would still call the library's own. Returning 0 tells callers that
// no memory was released.
extern "C" int malloc_trim(size_t) {
    ++allocator_trims;
    return 0;
}

namespace {

// HTTP/1.1 keeps a connection open by default, so the first request needs no Connection header and
// the second has to ask for the close. Neither has a body, so the blank line ends the request and
// another may follow directly.
const char GET_KEEP[] = "GET http://a.example/ HTTP/1.1\r\nHost: a.example\r\n\r\n";
const char GET_CLOSE[] = "GET http://a.example/ HTTP/1.1\r\nHost: a.example\r\nConnection: close\r\n\r\n";

class WorkerLoop : public ::testing::Test {
protected:
    void SetUp() override {
        // Must come before the assignments below, or TearDown would restore the test's own small
        // limits.
        saved_ = {MAXTHREADS, THREAD_TIMEOUT, CLIENT_POOL_TIMEOUT};
        MAXTHREADS = 8;
        THREAD_TIMEOUT = 1;
        CLIENT_POOL_TIMEOUT = 1;  // slot 1 and above: no quick wait
        threads_register_handover(
            {process_entry, handover_client_id, handover_set_slot, handover_refuse, handover_counted, handover_peer});
        threads_init();
        global_create();
        saved_pool_ = global->clientpool;
        pool_ = new ClientPool();
        pool_->handback = counting_handback;
        global->clientpool = pool_;
        saved_performance_ = performance_log;
        performance_log = &perf_;
        // The counter outlives a test, and some tests expect exactly 0 or 1.
        handbacks = 0;
        ASSERT_EQ(processors.Add(answer_not_found, auth), 1);
        pool_thread_.pool = pool_;
        // Started last, because the thread calls Pass on the pool at once and needs the pointer
        // and the handback in place.
        ASSERT_GE(thread_create_internal(pool_thread_body, &pool_thread_), 1);
    }
    void TearDown() override {
        // Closing the client ends first lets connections still parked or being served come to an
        // end, which the wait for the workers below depends on.
        for (int fd : peers_) close(fd);
        // Workers end THREAD_TIMEOUT after their last connection.
        EXPECT_TRUE(eventually([] {
            thread_repo_t r;
            thread_report(&r);
            return r.busy == 0 && r.idle == 0 && r.starting == 2;
        }));
        // The flag is set before the wake-up. The other way round, the thread could wake, find
        // stop still false and enter another pass.
        pool_thread_.stop = true;
        pool_->Wakeup();
        EXPECT_TRUE(eventually([this] { return pool_thread_.stopped.load(); }));
        threads_release();
        processors.Remove(answer_not_found);
        global->clientpool = saved_pool_;
        // Comes after the workers and the pool thread have ended and the global pointer has been
        // put back, so nothing still refers to this pool.
        delete pool_;
        performance_log = saved_performance_;
        MAXTHREADS = saved_.maxthreads;
        THREAD_TIMEOUT = saved_.thread_timeout;
        CLIENT_POOL_TIMEOUT = saved_.pool_timeout;
    }

    // Hands a new connection to the thread table as the accept loop would;
    // returns the client's end.
    int connect(int keeptimeout = 60) {
        int ends[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
        CONNECTION_T* c = connection_new();
        c->client = new Socket(ends[0]);
        c->client_ip = xstrdup("127.0.0.1");
        c->client_id = ++next_id_;
        c->keeptimeout = keeptimeout;
        c->timeout = 10;
        // From here on the connection belongs to the thread table and its worker, which may
        // already be serving or freeing it, so it is not touched again.
        EXPECT_GE(add_new_connection(c), 1);
        // TearDown closes these, so a test must not close its peer itself; it would be closed
        // twice.
        peers_.push_back(ends[1]);
        return ends[1];
    }
    // Returns void because ASSERT_EQ needs that. A failure leaves this helper but not the calling
    // test.
    static void send_text(int fd, const std::string& text) {
        ASSERT_EQ(write(fd, text.data(), text.size()), (ssize_t)text.size());
    }
    // Reads until `count` header blocks have arrived or the peer closed.
    static std::string responses(int fd, int count) {
        std::string got;
        auto blocks = [&] {
            int n = 0;
            // Counts blank lines, which works because the answers have no body. Skipping 4 bytes
            // moves past the whole match.
            for (size_t at = got.find("\r\n\r\n"); at != std::string::npos; at = got.find("\r\n\r\n", at + 4)) ++n;
            return n;
        };
        auto deadline = std::chrono::steady_clock::now() + BOUND;
        // One read may bring more than the requested blocks; the surplus is returned too and is
        // not there for a later call. The short poll of 100 ms lets the deadline be checked again
        // when nothing arrives.
        while (blocks() < count && std::chrono::steady_clock::now() < deadline) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            char buf[4096];
            ssize_t n = read(fd, buf, sizeof buf);
            if (n <= 0) break;
            got.append(buf, (size_t)n);
        }
        return got;
    }
    // True once the server side has closed the connection.
    static bool closed_by_proxy(int fd) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, (int)std::chrono::milliseconds(BOUND).count()) <= 0) return false;
        char byte;
        // Reading 0 bytes means end of file. An unread answer would yield a byte and thus false,
        // so callers take the responses first.
        return read(fd, &byte, 1) == 0;
    }
    size_t parked() {
        // The pool thread and the workers change the list while the test looks at it.
        std::lock_guard<std::mutex> guard(pool_->pool_mutex);
        return pool_->parked.size();
    }
    static int count_of(const std::string& text, const std::string& what) {
        int n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
        return n;
    }

    struct {
        int maxthreads, thread_timeout, pool_timeout;
    } saved_{};
    ClientPool* saved_pool_ = nullptr;
    ClientPool* pool_ = nullptr;
    // The fixture is built anew for each test, so connections_closed starts afresh and can be
    // compared with exactly 1.
    PerformanceLog perf_;
    PerformanceLog* saved_performance_ = nullptr;
    PoolThread pool_thread_;
    std::vector<int> peers_;
    unsigned next_id_ = 100;
};

}  // namespace

TEST_F(WorkerLoop, KeptAliveConnectionIsParkedAndServedAgain) {
    int peer = connect();
    send_text(peer, GET_KEEP);
    std::string first = responses(peer, 1);
    EXPECT_EQ(first.rfind("HTTP/1.1 404 Not Found\r\n", 0), 0u) << first;
    EXPECT_NE(first.find("Connection: keep-alive"), std::string::npos);
    // No quick wait in this slot: the idle connection goes to the pool.
    ASSERT_TRUE(eventually([this] { return parked() == 1; }));

    send_text(peer, GET_KEEP);
    EXPECT_EQ(count_of(responses(peer, 1), "404 Not Found"), 1);
    EXPECT_GE(handbacks.load(), 1);

    // Waiting until the connection is parked again makes the next request take the route through
    // the pool rather than reach a worker that still holds the connection.
    ASSERT_TRUE(eventually([this] { return parked() == 1; }));
    send_text(peer, GET_CLOSE);
    std::string last = responses(peer, 1);
    EXPECT_NE(last.find("Connection: close"), std::string::npos);
    EXPECT_TRUE(closed_by_proxy(peer));
    // Polled, since the client can see the close before the worker has counted it.
    EXPECT_TRUE(eventually([this] { return perf_.connections_closed.load() == 1; }));
}

TEST_F(WorkerLoop, PipelinedRequestsAreServedWithoutThePool) {
    int peer = connect();
    // Sent in one write, so the second request is already waiting when the first is answered and
    // the worker has no reason to park the connection.
    send_text(peer, std::string(GET_KEEP) + GET_CLOSE);
    std::string both = responses(peer, 2);
    EXPECT_EQ(count_of(both, "HTTP/1.1 404 Not Found\r\n"), 2) << both;
    EXPECT_TRUE(closed_by_proxy(peer));
    EXPECT_EQ(handbacks.load(), 0);
}

TEST_F(WorkerLoop, IdleParkedClientIsClosedWhenItsTimeIsUp) {
    // A keeptimeout of 1 instead of the usual 60 lets the idle time run out within the bound of
    // closed_by_proxy.
    int peer = connect(1);
    send_text(peer, GET_KEEP);
    EXPECT_EQ(count_of(responses(peer, 1), "404 Not Found"), 1);
    ASSERT_TRUE(eventually([this] { return parked() == 1; }));
    EXPECT_TRUE(closed_by_proxy(peer));
    EXPECT_EQ(parked(), 0u);
    EXPECT_EQ(handbacks.load(), 1);  // handed back marked closed, then closed by a worker
}

TEST_F(WorkerLoop, ClientThatHangsUpWhileParkedIsClosed) {
    int peer = connect();
    send_text(peer, GET_KEEP);
    EXPECT_EQ(count_of(responses(peer, 1), "404 Not Found"), 1);
    ASSERT_TRUE(eventually([this] { return parked() == 1; }));
    // Ends the sending side only: the server reads end of file, while the descriptor stays open
    // for TearDown to close.
    shutdown(peer, SHUT_WR);
    EXPECT_TRUE(eventually([this] { return parked() == 0 && perf_.connections_closed.load() == 1; }));
}

TEST_F(WorkerLoop, ConnectionWithoutKeepAliveIsClosedAfterItsAnswer) {
    int peer = connect();
    // HTTP/1.0 without a Connection header means no keep-alive, so the worker closes without
    // parking.
    send_text(peer, "GET http://a.example/ HTTP/1.0\r\n\r\n");
    std::string answer = responses(peer, 1);
    EXPECT_NE(answer.find("Connection: close"), std::string::npos) << answer;
    EXPECT_TRUE(closed_by_proxy(peer));
    EXPECT_EQ(parked(), 0u);
}

TEST_F(WorkerLoop, IdleWorkerTakesTheNextConnection) {
    // Set after SetUp saved the original value, so TearDown still restores the right one.
    THREAD_TIMEOUT = 3;  // long enough to be found waiting
    int first = connect();
    send_text(first, "GET http://a.example/ HTTP/1.0\r\n\r\n");
    EXPECT_EQ(count_of(responses(first, 1), "404 Not Found"), 1);
    EXPECT_TRUE(closed_by_proxy(first));
    // The worker of the first connection now waits for another.
    ASSERT_TRUE(eventually([] {
        thread_repo_t r;
        thread_report(&r);
        return r.idle == 1;
    }));
    thread_repo_t before;
    thread_report(&before);
    int second = connect();
    send_text(second, "GET http://a.example/ HTTP/1.0\r\n\r\n");
    EXPECT_EQ(count_of(responses(second, 1), "404 Not Found"), 1);
    thread_repo_t after;
    thread_report(&after);
    // A new thread would have taken a free slot, so an equal count shows that the waiting worker
    // served the second connection.
    EXPECT_EQ(after.free, before.free);  // no new thread
}

// A trim takes every arena lock in turn: a burst of workers ending at once
// and each trimming stalled every request for minutes. Memory goes back from
// the housekeeping timer instead.
TEST_F(WorkerLoop, AnEndingWorkerLeavesTheAllocatorAlone) {
    // The counter runs on across tests, so only differences from this value count.
    int before = allocator_trims.load();
    int peer = connect();
    send_text(peer, GET_CLOSE);
    EXPECT_EQ(count_of(responses(peer, 1), "404 Not Found"), 1);
    // The worker has to be gone, not merely idle, before the count says anything about its ending.
    ASSERT_TRUE(eventually([] {
        thread_repo_t r;
        thread_report(&r);
        return r.busy == 0 && r.idle == 0;
    }));
    EXPECT_EQ(allocator_trims.load(), before);
    // Calling the trim directly must add exactly one. This also proves that the replacement is
    // linked in and the unchanged count above was not just a counter nobody reaches.
    memory_return(nullptr);
    EXPECT_EQ(allocator_trims.load(), before + 1);
}

// A worker lets its request buffers go while its client is quiet; the next
// request, larger than one buffer step and with more pipelined behind it, is
// read into new ones.
TEST_F(WorkerLoop, BuffersLetGoWhileIdleServeALargePipelinedNextRequest) {
    int peer = connect();
    unsigned long before = spare_blocks_releases();
    send_text(peer, GET_KEEP);
    EXPECT_EQ(count_of(responses(peer, 1), "404 Not Found"), 1);
    // Makes sure the buffers were let go before the large request is sent; otherwise it might be
    // read into the old ones.
    ASSERT_TRUE(eventually([&] { return spare_blocks_releases() > before; }));

    std::string large = "GET http://a.example/large HTTP/1.1\r\nHost: a.example\r\n";
    // Ten headers, a to j, of 7014 bytes each: 12 for the name and separator, 7000 of filler and 2
    // for the line end. With the request line, Host and the blank line that makes 70196 bytes.
    for (char c = 'a'; c < 'k'; c++) large += std::string("X-Filler-") + c + ": " + std::string(7000, c) + "\r\n";
    large += "\r\n";
    // Stops the test if the step is ever raised past this size, since one buffer step would then
    // hold the request and the growth would go untested.
    ASSERT_GT(large.size(), SOCKET_BUFFER_STEP);
    send_text(peer, large + GET_KEEP + GET_CLOSE);
    std::string all = responses(peer, 3);
    // Three answers show that the large request was read whole and that the two small ones behind
    // it were neither lost nor cut.
    EXPECT_EQ(count_of(all, "HTTP/1.1 404 Not Found\r\n"), 3) << all.substr(0, 400);
    EXPECT_TRUE(closed_by_proxy(peer));
}
