// TLS client sessions over OpenSSL: library set-up, the shared client context
// with its trusted authorities, verified handshakes and record I/O.
#include "ssl.h"
#include "fatal.h"
#include "log.h"
#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>

namespace {

std::mutex context_lock;
SSL_CTX* shared_context = nullptr;  // guarded by context_lock
std::string ca_file;                // guarded by context_lock

// Text of the oldest queued library error, or fallback; empties the queue.
std::string ssl_error_text(const char* fallback) {
    unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (!code) return fallback;
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return text;
}

SSL_CTX* context_build(const std::string& authorities) {
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    if (!context) {
        putlog(LOG_ERROR | LOG_NETWORK, "[ssl context] %s", ssl_error_text("cannot create context").c_str());
        return nullptr;
    }
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
    int loaded = authorities.empty()
                     ? SSL_CTX_set_default_verify_paths(context)
                     : SSL_CTX_load_verify_locations(context, authorities.c_str(), nullptr);
    if (loaded != 1) {
        putlog(LOG_ERROR | LOG_NETWORK, "[ssl context] trusted authorities %s: %s",
               authorities.empty() ? "(system store)" : authorities.c_str(),
               ssl_error_text("cannot be loaded").c_str());
        SSL_CTX_free(context);
        return nullptr;
    }
    return context;
}

using Clock = std::chrono::steady_clock;

// Waits until the descriptor can go on with what the session asked for.
// false at the deadline or on a poll failure (errno set).
bool session_wait(SSL* session, int fd, int result, Clock::time_point deadline) {
    int error = SSL_get_error(session, result);
    short events;
    if (error == SSL_ERROR_WANT_READ) events = POLLIN;
    else if (error == SSL_ERROR_WANT_WRITE) events = POLLOUT;
    else return false;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            errno = ETIMEDOUT;
            return false;
        }
        struct pollfd pfd = {fd, events, 0};
        int ready = poll(&pfd, 1, int(left));
        if (ready > 0) return true;
        if (ready < 0 && errno != EINTR) return false;
    }
}

// O_NONBLOCK on the descriptor while it lives, unless it was set already;
// the mode it found is restored.
class NonBlockingFor {
public:
    explicit NonBlockingFor(int fd) : fd_(fd) {
        int flags = fcntl(fd, F_GETFL);
        if (flags >= 0 && !(flags & O_NONBLOCK) && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0) restore_ = flags;
    }
    ~NonBlockingFor() {
        if (restore_ < 0) return;
        int saved = errno;  // the caller reads the failure's errno after this
        fcntl(fd_, F_SETFL, restore_);
        errno = saved;
    }
    NonBlockingFor(const NonBlockingFor&) = delete;
    NonBlockingFor& operator=(const NonBlockingFor&) = delete;

private:
    int fd_;
    int restore_ = -1;
};

bool is_wait(SSL* session, int result) {
    int error = SSL_get_error(session, result);
    return error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE;
}

// Sets errno from a failed call that is not a wait.
void set_errno_from(SSL* session, int result) {
    int error = SSL_get_error(session, result);
    if (error == SSL_ERROR_SYSCALL) {
        if (errno == 0) errno = ECONNRESET;
    } else {
        errno = EPROTO;
    }
    ERR_clear_error();
}

// Literal addresses are checked against the certificate's IP entries and are
// not sent as server names.
bool host_address(const char* host, std::string& address) {
    std::string text(host);
    if (text.size() > 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
    unsigned char raw[sizeof(struct in6_addr)];
    if (inet_pton(AF_INET, text.c_str(), raw) == 1 || inet_pton(AF_INET6, text.c_str(), raw) == 1) {
        address = text;
        return true;
    }
    return false;
}

bool session_expect_host(SSL* session, const char* host) {
    std::string address;
    if (host_address(host, address))
        return X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(session), address.c_str()) == 1;
    SSL_set_hostflags(session, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    return SSL_set_tlsext_host_name(session, host) == 1 && SSL_set1_host(session, host) == 1;
}

bool handshake(SSL* session, int fd, int timeout, std::string& why) {
    auto deadline = Clock::now() + std::chrono::seconds(timeout > 0 ? timeout : SSL_IO_TIMEOUT);
    for (;;) {
        ERR_clear_error();
        errno = 0;
        int result = SSL_connect(session);
        if (result == 1) break;
        if (is_wait(session, result) && session_wait(session, fd, result, deadline)) continue;
        long verified = SSL_get_verify_result(session);
        if (verified != X509_V_OK) why = X509_verify_cert_error_string(verified);
        else if (errno == ETIMEDOUT) why = "handshake timed out";
        else why = ssl_error_text(errno ? strerror(errno) : "handshake failed");
        return false;
    }
    if (!SSL_get0_peer_certificate(session)) {
        why = "no server certificate";
        return false;
    }
    long verified = SSL_get_verify_result(session);
    if (verified != X509_V_OK) {
        why = X509_verify_cert_error_string(verified);
        return false;
    }
    return true;
}

}  // namespace

void SSL_thread_setup() {
    int ok = OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    FATAL_ASSERT(ok == 1, "SSL_thread_setup");
}

void ssl_set_ca_file(const char* path) {
    std::lock_guard<std::mutex> guard(context_lock);
    ca_file = path ? path : "";
    SSL_CTX_free(shared_context);
    shared_context = nullptr;
}

SSL_CTX* ssl_client_context() {
    std::lock_guard<std::mutex> guard(context_lock);
    if (!shared_context) shared_context = context_build(ca_file);
    if (!shared_context || SSL_CTX_up_ref(shared_context) != 1) return nullptr;
    return shared_context;
}

SSL* ssl_client_start(SSL_CTX* context, int fd, const char* host, int timeout) {
    if (!context || fd < 0) return nullptr;
    if (!host || !*host) {
        putlog(LOG_ERROR | LOG_NETWORK, "[socket encrypt] no server name to verify the certificate against");
        return nullptr;
    }
    SSL* session = SSL_new(context);
    if (!session) {
        putlog(LOG_ERROR | LOG_NETWORK, "[socket encrypt] %s: %s", host, ssl_error_text("cannot create session").c_str());
        return nullptr;
    }
    SSL_set_mode(session, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    int flags = fcntl(fd, F_GETFL);
    std::string why;
    bool ok = false;
    if (flags < 0) {
        why = strerror(errno);
    } else if (!session_expect_host(session, host) || SSL_set_fd(session, fd) != 1) {
        why = ssl_error_text("cannot set up session");
    } else {
        // Non-blocking during the handshake so that its wait is bounded.
        fcntl(fd, F_SETFL, flags | O_NONBLOCK);
        SSL_set_connect_state(session);
        ok = handshake(session, fd, timeout, why);
        fcntl(fd, F_SETFL, flags);
    }
    if (!ok) {
        putlog(LOG_ERROR | LOG_NETWORK, "[socket encrypt] %s: %s", host, why.c_str());
        SSL_free(session);
        ERR_clear_error();
        return nullptr;
    }
    return session;
}

int ssl_read(SSL* session, int fd, char* buf, int len, Clock::time_point deadline) {
    if (len <= 0) return 0;
    // On a blocking descriptor the library would wait inside read() for the
    // rest of a record, beyond any deadline: the read is made non-blocking
    // for the call, so every wait is one of ours.
    NonBlockingFor nonblocking(fd);
    for (;;) {
        ERR_clear_error();
        errno = 0;
        int result = SSL_read(session, buf, len);
        if (result > 0) return result;
        if (SSL_get_error(session, result) == SSL_ERROR_ZERO_RETURN) return 0;
        if (is_wait(session, result)) {
            if (session_wait(session, fd, result, deadline)) continue;
            return -1;
        }
        set_errno_from(session, result);
        return -1;
    }
}

int ssl_read(SSL* session, int fd, char* buf, int len) {
    return ssl_read(session, fd, buf, len, Clock::now() + std::chrono::seconds(SSL_IO_TIMEOUT));
}

int ssl_read_now(SSL* session, int fd, char* buf, int len) {
    if (len <= 0) return 0;
    NonBlockingFor nonblocking(fd);
    ERR_clear_error();
    errno = 0;
    int result = SSL_read(session, buf, len);
    if (result > 0) return result;
    int error = SSL_get_error(session, result);
    if (error == SSL_ERROR_ZERO_RETURN) return 0;
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
        ERR_clear_error();
        errno = EAGAIN;
        return -1;
    }
    // A stream that ended without the closing alert is the peer's close
    // all the same, as on a plain connection.
    bool ended = (error == SSL_ERROR_SYSCALL && errno == 0) ||
                 (error == SSL_ERROR_SSL && ERR_GET_REASON(ERR_peek_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING);
    if (ended) {
        ERR_clear_error();
        return 0;
    }
    set_errno_from(session, result);
    return -1;
}

int ssl_write(SSL* session, int fd, const char* data, int len, Clock::time_point deadline) {
    if (len <= 0) return 0;
    // As for a read: on a blocking descriptor the library would wait inside
    // write() for room, beyond the deadline.
    NonBlockingFor nonblocking(fd);
    for (;;) {
        ERR_clear_error();
        errno = 0;
        int result = SSL_write(session, data, len);
        if (result > 0) return result;
        // A write that has to wait is repeated with the same arguments, as the
        // library requires.
        if (is_wait(session, result)) {
            if (session_wait(session, fd, result, deadline)) continue;
            return -1;
        }
        set_errno_from(session, result);
        return -1;
    }
}

int ssl_pending(SSL* session) {
    return session ? SSL_pending(session) : 0;
}

void ssl_session_end(SSL* session, int fd, bool peer_gone) {
    if (!session) return;
    if (!peer_gone && fd >= 0) {
        // Never wait for the peer's closing alert: the descriptor is closed next.
        int flags = fcntl(fd, F_GETFL);
        if (flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
        for (int attempt = 0; attempt < 5; attempt++) {
            ERR_clear_error();
            int result = SSL_shutdown(session);
            if (result != 0) break;
        }
    }
    SSL_free(session);
    ERR_clear_error();
}
