// Socket: a connected descriptor with read and write buffers, an optional TLS
// client session, byte counters, callbacks that observe the data that passes
// and throttling by shared bandwidth limiters.
#ifndef QUORVANEL_SOCKET_H
#define QUORVANEL_SOCKET_H
#include "limitgroup.h"
#include "ssl.h"
#include <chrono>
#include <cstdint>
#include <sys/time.h>
#include <vector>

class Filebuf;

// Buffers grow and shrink in steps of this many bytes.
constexpr unsigned SOCKET_BUFFER_STEP = 65536;
// Longest line GetLine gathers: the header reader's block buffer. No line we
// accept can be longer, so a peer that sends more without a newline fails.
constexpr unsigned SOCKET_LINE_MAX = 81920;
// Smallest cap of one send() on the descriptor (see Socket::send_piece).
constexpr unsigned SOCKET_SEND_PIECE = 32768;
// A read asking for at least this many bytes goes straight into the caller's
// buffer, however much more the descriptor may hold.
constexpr unsigned DIRECT_READ_MIN = 16384;
// Most bytes a write joins to what waits in the queue for one send.
constexpr unsigned JOIN_QUEUED_MAX = 65536;

// A lingering close (Socket::Linger) reads and drops what the peer still
// sends for at most this long between two reads, and this long in all: a
// peer that is still sending when it is answered has time to finish and to
// read the answer, one that stalls or never stops holds its thread no longer.
constexpr int SOCKET_LINGER_QUIET_MS = 5000;
constexpr int SOCKET_LINGER_TOTAL_MS = 30000;

// Seconds a write may wait without sending a byte before it fails, until
// the socket's owner sets its own (a connection's timeout): a peer that
// stops reading cannot hold the writer for ever.
constexpr int SOCKET_WRITE_TIMEOUT = 60;

// The wait in milliseconds for room to send under a write bound of
// `seconds`; -1 (none) for a bound of 0 or less, as a read's.
int socket_write_wait_ms(int seconds);

// The wait for the next read of a lingering close that began elapsed_ms
// ago, in milliseconds; 0 when it is over.
int socket_linger_wait(int64_t elapsed_ms, int quiet_ms, int total_ms);

// What a read that never waits found (Socket::ReadArrived).
enum class SocketArrival {
    DATA,         // bytes were added to rbuf
    NOTHING_YET,  // no data now: nothing came, or only TLS records that carry none, or part of one
    CLOSED,       // the peer closed: the end of the stream, or its closing alert
    FAILED,       // a reset, or any other failure
};

// Callback events, also the bits of a callback's mask.
enum : int {
    SOCKET_EVENT_READ = 1,
    SOCKET_EVENT_WRITE = 2,
    SOCKET_EVENT_ERROR = 4,
};

// Returns -1 to refuse the data (the read fails), anything else to go on.
typedef int (*SocketCallBackFn)(void* ctx, unsigned len, const char* data);

class SocketCallBack {
public:
    SocketCallBackFn fn;
    int id = 0;
    int mask = 0;
    void* ctx;

    SocketCallBack(SocketCallBackFn function, void* context) : fn(function), ctx(context) {}
    int Call(unsigned len, const char* data) { return fn(ctx, len, data); }
};

class Socket {
public:
    int ssl = 0;                  // 1 once TLS runs (Encrypt)
    int next_callback_id = 0;
    unsigned rbuf_size = 0;       // allocated (from rbuf_base), a multiple of SOCKET_BUFFER_STEP
    unsigned wbuf_size = 0;
    char* rbuf = nullptr;         // read and not yet handed out
    char* wbuf = nullptr;         // accepted and not yet sent
    char* rbuf_base = nullptr;    // the allocations; rbuf and wbuf point into them
    char* wbuf_base = nullptr;
    std::vector<SocketCallBack> callbacks;  // in registration order
    SSL* ssl_conn = nullptr;      // valid while ssl is 1
    SSL_CTX* ssl_context = nullptr;
    int timeout;                  // seconds, recorded by Set_timeout
    // Seconds a write waits for room without progress before it fails;
    // 0 or less: no bound (a TLS record then has the session's own).
    int write_timeout = SOCKET_WRITE_TIMEOUT;
    // A write ran out of its bound after sending part of its bytes: the
    // peer takes no more, and every later send fails at once.
    bool write_stalled = false;
    struct timeval start;         // creation time
    LimitGroup* read_group = nullptr;   // a held reference, or null
    LimitGroup* write_group = nullptr;
    int fd;                       // -1: none
    unsigned rbuf_len = 0;
    unsigned wbuf_len = 0;
    uint64_t bytes_in = 0;        // over the socket's life
    uint64_t bytes_out = 0;
    bool frozen = false;          // writes are queued, not sent
    bool closed = false;          // peer gone or connection failed; never cleared
    // A line ran past SOCKET_LINE_MAX: the stream cannot be read on, though
    // the peer is still there to be answered. Reads fail from then on.
    bool input_broken = false;
    unsigned send_limit = 0;      // largest single send; 0 until first needed
    // What Blocking and NoDelay last set on fd (-1: not known), so that a
    // setting already in force costs no system call. Everything that
    // changes them on a Socket's descriptor goes through those two.
    signed char blocking_state = -1;
    signed char nodelay_state = -1;
    signed char plain_stream = -1;  // 1: a stream socket, whose mode Blocking keeps in dont_wait
    bool dont_wait = false;         // reads and sends do not wait (Blocking(false) on a plain socket)

    explicit Socket(int descriptor);
    ~Socket();
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    void Set_timeout(int seconds);
    void Set_write_timeout(int seconds);
    void Freeze(bool on);
    // Makes room for this many more queued bytes at once, so that a body
    // held back in the queue does not move each time the queue grows.
    void WriteReserve(unsigned bytes);
    // Room for `bytes` more bytes behind the queue, to be filled by the
    // caller and added with QueueCommit: a relayed body is read straight
    // into the queue that holds it back.
    char* QueueSpace(unsigned bytes);
    // Adds that many bytes written at QueueSpace to the queue, as Write
    // would while frozen.
    void QueueCommit(unsigned bytes);
    void Blocking(bool on);
    void NoDelay(bool on);  // TCP_NODELAY
    void SetRate(LimitGroup* read_limit, LimitGroup* write_limit);
    // Bytes the socket may move now in direction 0 (read) or 1 (write); 0: no limit.
    unsigned Throttle(int direction);

    // Up to len bytes into buf; len -1 only fills rbuf. timeout in seconds,
    // -1: no wait for readiness. Result: bytes delivered (or added to rbuf),
    // 0 at time-out or end of stream, -1 on error or a refusing callback.
    int Read(char* buf, int len, int timeout);
    int Read(char* buf, int len) { return Read(buf, len, -1); }
    // One line through its newline into dst, at most max - 1 characters kept
    // and NUL-terminated; the whole line is consumed. max -1 drops the line.
    // timeout bounds the whole line, not each read of it: a peer dripping a
    // byte at a time cannot stretch it. Result as Read's, 0 at the time-out.
    int GetLine(char* dst, int max, int timeout);
    // Takes what has arrived into rbuf without ever waiting, the same rule
    // for a plain stream and a TLS session: a TLS record that brings no
    // application data (a session ticket, a key update) or is not complete
    // yet is nothing yet, never the end of the stream. What is not complete
    // stays for the next call. Read callbacks run when rbuf is handed out.
    SocketArrival ReadArrived();
    int GetLine(char* dst, int max) { return GetLine(dst, max, -1); }
    // GetLine with the line due by `deadline`, for a caller that bounds
    // several lines by one time.
    int GetLineBy(char* dst, int max, std::chrono::steady_clock::time_point deadline);
    // Sends or queues len bytes; len -1 only sends queued data. Result: bytes
    // sent at once (0 when all were queued), -1 on failure.
    int Write(const char* data, int len);
    int PutSock(const char* format, ...) __attribute__((format(printf, 2, 3)));
    // Sends everything queued in blocking mode; what cannot be sent is
    // dropped. A send that waits, here or in Write, fails when the peer takes
    // nothing for write_timeout: the socket is then closed.
    void Flush();
    // The close of a connection whose input was not all read: sends what is
    // queued, ends a TLS session with its closing alert, shuts the sending
    // side and reads and drops what the peer still sends, within the
    // SOCKET_LINGER bounds, until it closes. A close with unread input
    // would have the kernel answer with a reset, which can cost the peer
    // the answer it has not read yet. Ends the descriptor (fd is -1 after),
    // also early, when the daemon needs its thread or descriptor for a new
    // client (lingering_end_oldest).
    void Linger();
    int WriteFilebuf(Filebuf* buf);
    void PushFront(const char* data, unsigned len);
    // Buffer 0 (read) or 1 (write): set its length, or empty and free it.
    void Resize(unsigned n, int which);
    void Clear(int which);

    int CallBackAdd(SocketCallBackFn fn, void* ctx, int mask);
    void CallBackMaskSet(int id, int mask);
    int CallBackMaskGet(int id);
    void CallBackRemove(int id);
    // Runs the callbacks whose mask has event; -1 when one refused, else 0.
    int CallBackEvent(int event, unsigned len, const char* data);

    // Starts a TLS client session (mode 1, the only one) and verifies the
    // server against host; false leaves the socket plain.
    bool Encrypt(int mode, const char* host, int handshake_timeout = SSL_IO_TIMEOUT);

private:
    void ssl_release(bool stream_closed);
    // Read with the wait in milliseconds (-1: none for readiness); a TLS
    // record begun within the wait must be complete by its end too.
    int read_within(char* buf, int len, int wait_ms);
    int descriptor_read(char* buf, int len, std::chrono::steady_clock::time_point deadline);
    int line_read(char* dst, int max, const std::chrono::steady_clock::time_point* deadline);
    void descriptor_blocking(bool on);
    int send_piece();
    int wait_room();
    int descriptor_send(const char* data, int len);
    int send_queued();
    int wait_input(int wait_ms);
    int hand_out_buffered(char* buf, int len);
    unsigned drain_session(std::chrono::steady_clock::time_point deadline);
    void append(int which, const char* data, unsigned len);
    // Makes room for n bytes behind a buffer's data without moving its
    // length; the start of that room. Never shrinks the buffer.
    char* room_behind(int which, unsigned n);
    void consume(int which, unsigned len);
    SocketCallBack& callback_find(int id, const char* function);
};

#endif
