// Fuzz target: chunk-size lines and whole chunked bodies as a peer sends
// them, through the size parser and the bounded de-chunking read.
#include "connection_body.h"
#include "connection.h"
#include "filebuf.h"
#include "socket.h"
#include <sys/socket.h>
#include <unistd.h>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

void require(bool condition) {
    if (!condition) abort();
}

constexpr uint64_t kLimit = 65536;

void check_line(const uint8_t* data, size_t size) {
    std::string line(reinterpret_cast<const char*>(data), size);
    int64_t parsed = chunk_size_parse(line.c_str());
    require(parsed >= -1);
}

void check_stream(const uint8_t* data, size_t size) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return;
    // Inputs stay below the socket buffer, so one write takes them whole.
    if (size > 0 && write(fds[1], data, size) != ssize_t(size)) {
        close(fds[0]);
        close(fds[1]);
        return;
    }
    close(fds[1]);
    CONNECTION_T* connection = connection_new();
    connection->ctimeout = 1;
    connection->timeout = 1;
    connection->client = new Socket(fds[0]);
    Filebuf out;
    BodyStatus status = http_chunked_read(connection, SIDE_CLIENT, &out, kLimit);
    require(out.size <= kLimit);
    require(out.size <= size);
    require((status == BODY_COMPLETE) == !(connection->flags & CONN_TRANSFER_FAILED));
    delete connection->client;
    connection->client = nullptr;
    connection_free(connection);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    signal(SIGPIPE, SIG_IGN);
    if (size > 65536) return 0;
    check_line(data, size);
    check_stream(data, size);
    return 0;
}
