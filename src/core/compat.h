// Number-to-text tables (reason phrases, failure pages, system error names)
// and the thin system-call wrappers the rest of the daemon uses, with one
// shared recovery when the system runs out of open files.
#ifndef QUORVANEL_COMPAT_H
#define QUORVANEL_COMPAT_H
#include <cstdint>
#include <cstdio>
#include <dirent.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>

// Heap result of a host lookup; released with hostent_free.
struct HOSTENT {
    char* address;   // 4 bytes, the first IPv4 address, network byte order
    int32_t length;  // 4
};

// Code tables; they never fail and return static texts.
const char* code_to_error(int code);
const char* error_to_template(int code);
const char* qvanel_ldaperror(int result);
const char* wsa_strerror(int number);

// Pass-through wrappers.
void* p_mremap(void* address, size_t old_size, size_t new_size, int flags);
int p_clearenv();
int p_setenv(const char* name, const char* value, int overwrite);
int p_poll(struct pollfd* descriptors, nfds_t count, int timeout);

HOSTENT* p_gethostbyname(const char* name);
void hostent_free(HOSTENT* host);

// Descriptor wrappers: ENFILE frees pooled descriptors and retries once.
DIR* s_opendir(const char* path);
FILE* s_fopen(const char* path, const char* mode);
int s_open64(const char* path, int flags, mode_t mode);
int s_open(const char* path, int flags, mode_t mode);
int s_socket(int family, int type, int protocol);
int s_accept(int socket, struct sockaddr* address, socklen_t* length);

// Frees descriptors when they ran out: parked client connections and idle
// server ones, through the steps the pools registered, and the oldest
// lingering close, whose descriptor is closed when this returns (or after
// LINGERING_GIVE_WAY_MS at most).
void fd_failure();
// fd_failure's pools alone, for the hang-up, which is no shortage: a
// lingering close then keeps its bounds.
void fd_failure_pools();
// The pools' steps of fd_failure (empty the client pool, force-clean the
// server pool), registered once at start-up before any thread runs. A step
// left null frees nothing.
void fd_failure_register(void (*clean_client_pool)(), void (*clean_server_pool)());
int create_recursive_directory(const char* path);

#endif
