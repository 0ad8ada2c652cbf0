// Number-to-text tables and the system-call wrappers: every descriptor the
// daemon creates goes through one of these so that running out of the
// system's file table frees pooled connections and tries once more.
#include "compat.h"
#include "fatal.h"
#include "lingering.h"
#include "log.h"
#include "log_throttle.h"
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// One row of a lookup table. The text points to a string literal, so what a lookup hands out lives
// as long as the process and must not be freed.
struct CodeText {
    int code;
    const char* text;
};

// Rows are found by linear search, so their order does not matter. A code without a row, such as
// 206, comes out as "Unknown".
const CodeText http_phrases[] = {
    {200, "OK"},
    {204, "No Content"},
    {301, "Document Moved"},
    {302, "Found"},
    {304, "Not Modified"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {500, "Internal Error"},
    {501, "Not Implemented"},
    {502, "Service Temporarily Unavailable"},
    {503, "Connection Failed"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {530, "Login incorrect"},
};

// The codes are negative, so they cannot be mistaken for the HTTP statuses above. A code without a
// row, such as -1, gives the name "unknown".
const CodeText failure_pages[] = {
    {-4, "badauth"},
    {-3, "nodns"},
    {-2, "noconnect"},
};

// Here 0 is the failure and 1 the success, the reverse of the LDAP library's own convention, where
// 0 means success. Do not pass a raw library result to this table.
const CodeText ldap_results[] = {
    {0, "Authentication failed"},
    {1, "Authentication successful"},
    {-1, "Authentication could not be performed"},
};

// Taking the array by reference lets the compiler deduce N, so a row added to a table is searched
// without a count to update. A plain pointer would not compile here. The first matching row wins.
template <size_t N>
const char* code_lookup(const CodeText (&table)[N], int code, const char* otherwise) {
    for (const CodeText& row : table)
        if (row.code == code) return row.text;
    return otherwise;
}

// Indexed by error number; the Linux i386 names with their descriptions.
const char* const error_texts[130] = {
    /*   0 */ "",
    /*   1 */ "EPERM: Operation not permitted",
    /*   2 */ "ENOENT: No such file or directory",
    /*   3 */ "ESRCH: No such process",
    /*   4 */ "EINTR: Interrupted function call .",
    /*   5 */ "EIO: Input/output error",
    /*   6 */ "ENXIO: No such device or address",
    /*   7 */ "E2BIG: Argument list too long",
    /*   8 */ "ENOEXEC: Exec format error",
    /*   9 */ "EBADF: Bad file descriptor",
    /*  10 */ "ECHILD: No child processes",
    /*  11 */ "EAGAIN: Resource temporarily unavailable",
    /*  12 */ "ENOMEM: Not enough space",
    /*  13 */ "EACCES: Permission denied",
    /*  14 */ "EFAULT: Bad address",
    /*  15 */ "ENOTBLK: Block device required",
    /*  16 */ "EBUSY: Device or resource busy",
    /*  17 */ "EEXIST: File exists",
    /*  18 */ "EXDEV: Improper link",
    /*  19 */ "ENODEV: No such device",
    /*  20 */ "ENOTDIR: Not a directory",
    /*  21 */ "EISDIR: Is a directory",
    /*  22 */ "EINVAL: Invalid argument",
    /*  23 */ "ENFILE: Too many open files in system",
    /*  24 */ "EMFILE: Too many open files",
    /*  25 */ "ENOTTY: Inappropriate I/O control operation",
    /*  26 */ "ETXTBSY: Text file busy",
    /*  27 */ "EFBIG: File too large",
    /*  28 */ "ENOSPC: No space left on device",
    /*  29 */ "ESPIPE: Invalid seek",
    /*  30 */ "EROFS: Read-only file system",
    /*  31 */ "EMLINK: Too many links",
    /*  32 */ "EPIPE: Broken pipe",
    /*  33 */ "EDOM: Mathematics argument out of domain of function",
    /*  34 */ "ERANGE: Result too large",
    /*  35 */ "EDEADLOCK: Resource deadlock avoided",
    /*  36 */ "ENAMETOOLONG: Filename too long",
    /*  37 */ "ENOLCK: No locks available",
    /*  38 */ "ENOSYS: Function not implemented",
    /*  39 */ "ENOTEMPTY: Directory not empty",
    /*  40 */ "ELOOP: Too many levels of symbolic links",
    /*  41 */ nullptr,
    /*  42 */ "ENOMSG: No message of the desired type",
    /*  43 */ "EIDRM: Identifier removed",
    /*  44 */ "ECHRNG: Channel number out of range",
    /*  45 */ "EL2NSYNC: Level 2 not synchronized",
    /*  46 */ "EL3HLT: Level 3 halted",
    /*  47 */ "EL3RST: Level 3 reset",
    /*  48 */ nullptr,
    /*  49 */ "EUNATCH: Protocol driver not attached",
    /*  50 */ nullptr,
    /*  51 */ "EL2HLT: Level 2 halted",
    /*  52 */ "EBADE: Invalid exchange",
    /*  53 */ "EBADR: Invalid request descriptor",
    /*  54 */ "EXFULL: Exchange full",
    /*  55 */ nullptr,
    /*  56 */ "EBADRQC: Invalid request code",
    /*  57 */ "EBADSLT: Invalid slot",
    /*  58 */ nullptr,
    /*  59 */ nullptr,
    /*  60 */ "ENOSTR: Not a STREAM",
    /*  61 */ "ENODATA: No message is available on the STREAM head read queue",
    /*  62 */ "ETIME: Timer expired",
    /*  63 */ "ENOSR: No STREAM resources",
    /*  64 */ "ENONET: Machine is not on the network",
    /*  65 */ "ENOPKG: Package not installed",
    /*  66 */ "EREMOTE: Object is remote",
    /*  67 */ "ENOLINK: Link has been severed",
    /*  68 */ nullptr,
    /*  69 */ nullptr,
    /*  70 */ "ECOMM: Communication error on send",
    /*  71 */ "EPROTO: Protocol error",
    /*  72 */ "EMULTIHOP: Multihop attempted",
    /*  73 */ nullptr,
    /*  74 */ "EBADMSG: Bad message",
    /*  75 */ "EOVERFLOW: Value too large to be stored in data type",
    /*  76 */ "ENOTUNIQ: Name not unique on network",
    /*  77 */ "EBADFD: File descriptor in bad state",
    /*  78 */ "EREMCHG: Remote address changed",
    /*  79 */ "ELIBACC: Cannot access a needed shared library",
    /*  80 */ "ELIBBAD: Accessing a corrupted shared library",
    /*  81 */ "ELIBSCN: .lib section in a.out corrupted",
    /*  82 */ "ELIBMAX: Attempting to link in too many shared libraries",
    /*  83 */ "ELIBEXEC: Cannot exec a shared library directly",
    /*  84 */ "EILSEQ: Illegal byte sequence",
    /*  85 */ "ERESTART: Interrupted system call should be restarted",
    /*  86 */ "ESTRPIPE: Streams pipe error",
    /*  87 */ "EUSERS: Too many users",
    /*  88 */ "ENOTSOCK: Not a socket",
    /*  89 */ "EDESTADDRREQ: Destination address required",
    /*  90 */ "EMSGSIZE: Message too long",
    /*  91 */ "EPROTOTYPE: Protocol wrong type for socket",
    /*  92 */ "ENOPROTOOPT: Protocol not available",
    /*  93 */ "EPROTONOSUPPORT: Protocol not supported",
    /*  94 */ "ESOCKTNOSUPPORT: Socket type not supported",
    /*  95 */ "EOPNOTSUPP: Operation not supported on socket",
    /*  96 */ "EPFNOSUPPORT: Protocol family not supported",
    /*  97 */ "EAFNOSUPPORT: Address family not supported",
    /*  98 */ "EADDRINUSE: Address already in use",
    /*  99 */ "EADDRNOTAVAIL: Address not available",
    /* 100 */ "ENETDOWN: Network is down",
    /* 101 */ "ENETUNREACH: Network unreachable",
    /* 102 */ "ENETRESET: Connection aborted by network",
    /* 103 */ "ECONNABORTED: Connection aborted",
    /* 104 */ "ECONNRESET: Connection reset",
    /* 105 */ "ENOBUFS: No buffer space available (POSIX.1 (XSI STREAMS option))",
    /* 106 */ "EISCONN: Socket is connected",
    /* 107 */ "ENOTCONN: The socket is not connected",
    /* 108 */ "ESHUTDOWN: Cannot send after transport endpoint shutdown",
    /* 109 */ nullptr,
    /* 110 */ "ETIMEDOUT: Connection timed out",
    /* 111 */ "ECONNREFUSED: Connection refused",
    /* 112 */ "EHOSTDOWN: Host is down",
    /* 113 */ "EHOSTUNREACH: Host is unreachable",
    /* 114 */ "EALREADY: Connection already in progress",
    /* 115 */ "EINPROGRESS: Operation in progress",
    /* 116 */ "ESTALE: Stale file handle",
    /* 117 */ "EUCLEAN: Structure needs cleaning",
    /* 118 */ nullptr,
    /* 119 */ nullptr,
    /* 120 */ "EISNAM: Is a named type file",
    /* 121 */ "EREMOTEIO: Remote I/O error",
    /* 122 */ "EDQUOT: Disk quota exceeded",
    /* 123 */ "ENOMEDIUM: No medium found",
    /* 124 */ "EMEDIUMTYPE: Wrong medium type",
    /* 125 */ "ECANCELED: Operation canceled",
    /* 126 */ "ENOKEY: Required key not available",
    /* 127 */ "EKEYEXPIRED: Key has expired",
    /* 128 */ "EKEYREVOKED: Key has been revoked",
    /* 129 */ "EKEYREJECTED: Key was rejected by service",
};

// One call, and after an ENFILE a recovery and a second call. failed(result)
// tells a failure apart; the caller logs when the second call fails too.
template <typename Call, typename Failed>
auto retry_after_fd_failure(Call call, Failed failed, bool* retried_and_failed) {
    *retried_and_failed = false;
    auto result = call();
    // The result is tested before errno, because a successful call may leave an old errno behind.
    // Just ENFILE, the system-wide table being full, leads to a second try; EMFILE, the limit of
    // this process, and errors such as ENOENT go straight back with the flag still false, so the
    // caller logs nothing.
    if (!failed(result) || errno != ENFILE) return result;
    fd_failure();
    // This call sets errno anew, so what the recovery did to it does not matter. The second error
    // may differ from ENFILE, and it is the one the caller logs. There is no third try, which
    // bounds the time spent here.
    result = call();
    if (failed(result)) *retried_and_failed = true;
    return result;
}

// The repeat key of one wrapper's failure: one error of one call site, so
// that a flood of it holds back neither other errors nor other sites.
std::string repeat_key(const char* site, int error) { return std::string(site) + ":" + std::to_string(error); }

}  // namespace

const char* code_to_error(int code) { return code_lookup(http_phrases, code, "Unknown"); }

const char* error_to_template(int code) { return code_lookup(failure_pages, code, "unknown"); }

const char* qvanel_ldaperror(int result) { return code_lookup(ldap_results, result, "OK"); }

// Returns pointers to constant text and uses no shared buffer, so threads may call it at the same
// time. Numbers outside 0 to 129 and the null gaps in the table both give "OK": 130 fails the
// range test, while 41 passes it and finds a null entry.
const char* wsa_strerror(int number) {
    if (number < 0 || number >= (int)(sizeof error_texts / sizeof error_texts[0])) return "OK";
    const char* text = error_texts[number];
    return text ? text : "OK";
}

// Failure is reported as MAP_FAILED, not as null, and leaves the old mapping in place. Test the
// result before overwriting the old pointer, or that mapping is lost.
void* p_mremap(void* address, size_t old_size, size_t new_size, int flags) {
    // The mapping may always move: callers keep only the returned address.
    return mremap(address, old_size, new_size, MREMAP_MAYMOVE);
}

int p_clearenv() { return clearenv(); }

// The strings are copied into the environment, so the caller may free its own afterwards. With
// overwrite 0 an existing variable keeps its value and the call still returns 0.
int p_setenv(const char* name, const char* value, int overwrite) { return setenv(name, value, overwrite); }

// A negative timeout waits without limit. A signal can end the wait early with -1 and EINTR, which
// is passed on and not retried here.
int p_poll(struct pollfd* descriptors, nfds_t count, int timeout) { return poll(descriptors, count, timeout); }

// Looks the name up with the reentrant resolver call and returns a heap copy of the first IPv4
// address, to be released with hostent_free. A null name, a failed lookup or an answer that is not
// IPv4 gives null.
HOSTENT* p_gethostbyname(const char* name) {
    struct hostent entry;
    struct hostent* found = nullptr;
    char work[1024];
    int herror = 0;
    // The resolver can return 0 and still leave found null when the name does not exist, so both
    // are checked. The answer's pointers lead into entry and work on this stack frame, which is
    // why the address is copied out before returning.
    if (!name || gethostbyname_r(name, &entry, work, sizeof work, &found, &herror) != 0 || !found) return nullptr;
    // The length test protects the fixed copy of 4 bytes below, and the list tests protect the
    // read of its first element.
    if (found->h_addrtype != AF_INET || found->h_length != 4 || !found->h_addr_list || !found->h_addr_list[0])
        return nullptr;
    HOSTENT* host = static_cast<HOSTENT*>(malloc(sizeof(HOSTENT)));
    if (!host) FATAL_ALLOC("p_gethostbyname", (unsigned)sizeof(HOSTENT));
    // The address has its own allocation, which hostent_free releases separately. It holds four
    // raw bytes in network order with no terminating NUL, so it must not be treated as a C string.
    host->address = static_cast<char*>(malloc(4));
    if (!host->address) FATAL_ALLOC("p_gethostbyname", 4u);
    memcpy(host->address, found->h_addr_list[0], 4);
    host->length = 4;
    return host;
}

// Accepts null and does nothing then. A record whose address is null is reported as a failed
// assertion, since p_gethostbyname fills in both parts.
void hostent_free(HOSTENT* host) {
    if (!host) return;
    // Host records are reported under the unit of the code tables.
    if (!host->address) fatal_assertion("src/misc", __LINE__, "hostent_free", 0);
    // The address goes first, because its pointer is read from the record freed next.
    free(host->address);
    free(host);
}

// Returns null with errno set on failure. A log line appears just when the call failed with ENFILE
// and failed again after the recovery; a missing directory is reported by errno alone.
DIR* s_opendir(const char* path) {
    bool logit;
    DIR* dir = retry_after_fd_failure([&] { return opendir(path); }, [](DIR* d) { return d == nullptr; }, &logit);
    if (logit) {
        // errno is saved before anything else runs, because building the key and logging may
        // change it, and is put back so the caller sees the error of the open itself.
        int e = errno;
        // For ENFILE the key is "s_opendir:23". The temporary string lives until the end of this
        // full expression, so the c_str() pointer stays valid during the call.
        log_repeated(repeat_key("s_opendir", e).c_str(), LOG_REPEAT_INTERVAL, LOG_ERROR,
                     "[system: opendir:%d:%s], in %s, unable to open directory", e, wsa_strerror(e), "s_opendir");
        errno = e;
    }
    return dir;
}

FILE* s_fopen(const char* path, const char* mode) {
    bool logit;
    FILE* file = retry_after_fd_failure([&] { return fopen(path, mode); }, [](FILE* f) { return f == nullptr; }, &logit);
    if (logit) {
        int e = errno;
        log_repeated(repeat_key("s_fopen", e).c_str(), LOG_REPEAT_INTERVAL, LOG_ERROR,
                     "[system: fopen:%d:%s], in %s, unable to open file", e, wsa_strerror(e), "s_fopen");
        errno = e;
    }
    return file;
}

// On 32-bit systems open64 can open files too large for a 32-bit offset, which plain open refuses
// with EOVERFLOW. The mode matters just when the flags can create a file, and the umask is taken
// off it.
int s_open64(const char* path, int flags, mode_t mode) {
    bool logit;
    int fd = retry_after_fd_failure([&] { return open64(path, flags, mode); }, [](int r) { return r < 0; }, &logit);
    if (logit) {
        int e = errno;
        log_repeated(repeat_key("s_open64", e).c_str(), LOG_REPEAT_INTERVAL, LOG_ERROR,
                     "[system: open64:%d:%s], in %s, failed to open file %s", e, wsa_strerror(e), "s_open64", path);
        errno = e;
    }
    return fd;
}

// The failure test is r < 0 because descriptor 0 is a valid result.
int s_open(const char* path, int flags, mode_t mode) {
    bool logit;
    int fd = retry_after_fd_failure([&] { return open(path, flags, mode); }, [](int r) { return r < 0; }, &logit);
    if (logit) {
        int e = errno;
        log_repeated(repeat_key("s_open", e).c_str(), LOG_REPEAT_INTERVAL, LOG_ERROR,
                     "%s: [system: open:%d:%s] failed to open file %s", "s_open", e, wsa_strerror(e), path);
        errno = e;
    }
    return fd;
}

int s_socket(int family, int type, int protocol) {
    bool logit;
    int fd = retry_after_fd_failure([&] { return socket(family, type, protocol); }, [](int r) { return r < 0; },
                                    &logit);
    if (logit) {
        int e = errno;
        log_repeated(repeat_key("s_socket", e).c_str(), LOG_REPEAT_INTERVAL, LOG_ERROR | LOG_NETWORK,
                     "%s: [system: socket:%d:%s] unable to create socket", "s_socket", e, wsa_strerror(e));
        errno = e;
    }
    return fd;
}

// Makes one call, without the recovery and second try of the wrappers above, so ENFILE goes
// straight back to the caller. The length is read and written by accept: set it to the size of the
// address buffer before each call.
int s_accept(int socket, struct sockaddr* address, socklen_t* length) {
    int fd = accept(socket, address, length);
    // A first failure is already logged here, whatever the error, with ENOTSOCK as the one
    // exception. That error still reaches the caller through errno.
    if (fd < 0 && errno != ENOTSOCK) {
        int e = errno;
        log_repeated(repeat_key("s_accept", e).c_str(), LOG_REPEAT_INTERVAL, LOG_ERROR,
                     "[system: accept:%d:%s], in %s, unable to connect on a socket", e, wsa_strerror(e), "s_accept");
        errno = e;
    }
    return fd;
}

namespace {
// Both cleaners are atomic so that a thread running out of descriptors can read them while another
// registers them. They are null until fd_failure_register is called.
std::atomic<void (*)()> client_pool_cleaner{nullptr};
std::atomic<void (*)()> server_pool_cleaner{nullptr};
}  // namespace

// The two stores are separate, so a recovery running at the same moment may see one new and one
// old function. Passing null switches that pool's cleaning off.
void fd_failure_register(void (*clean_client_pool)(), void (*clean_server_pool)()) {
    client_pool_cleaner = clean_client_pool;
    server_pool_cleaner = clean_server_pool;
}

void fd_failure_pools() {
    // The freeing always runs; only its line is held back in a flood.
    log_repeated("fd_failure", LOG_REPEAT_INTERVAL, LOG_ERROR | LOG_NETWORK,
                 "failure opening file descriptor, attempting to free resources");
    // The pointer is loaded once, so the value tested is the value called even if a registration
    // comes in between.
    if (auto clean = client_pool_cleaner.load()) clean();
    if (auto clean = server_pool_cleaner.load()) clean();
}

// Frees pooled connections first, then asks for one lingering close to end. errno is not
// preserved, so a caller that needs the earlier error must save it.
void fd_failure() {
    fd_failure_pools();
    // Waited for: the caller tries again at once.
    if (lingering_end_oldest(1, LINGERING_GIVE_WAY_MS) > 0)
        log_repeated("fd_failure_lingering", LOG_REPEAT_INTERVAL, LOG_NETWORK,
                     "out of descriptors: the oldest lingering close ended");
}

// Creates each missing directory along the path, starting from the root: "/var//log/" makes "/var"
// and then "/var/log", and "a/b" is taken as "/a/b". Returns 1 on success and -1 on failure. A
// null or empty path counts as the root and gives 1.
int create_recursive_directory(const char* path) {
    const std::string whole = path ? path : "";
    std::string running;
    bool created_any = false;
    size_t pos = 0;
    while (pos <= whole.size()) {
        size_t slash = whole.find('/', pos);
        // Without this, npos plus 1 would wrap to 0 and the loop would start over. With size
        // instead, pos ends one past it: for "/a", size 2, pos goes 0, 1, 3 and the loop stops.
        if (slash == std::string::npos) slash = whole.size();
        std::string component = whole.substr(pos, slash - pos);
        pos = slash + 1;
        if (component.empty()) continue;
        // Records that the path had a component, whether or not its directory had to be made.
        created_any = true;
        running += "/" + component;
        int e = 0;
        // A prefix of 255 characters is still tried; at 256 the error is set without calling
        // mkdir. EEXIST below counts as success, so existing parents are passed over and two
        // threads may create the same path together.
        if (running.size() > 255)
            e = ENAMETOOLONG;
        else if (mkdir(running.c_str(), 0755) != 0 && errno != EEXIST)
            e = errno;
        // Stops at the first failure, because the deeper directories would lack their parent.
        // Those already made are left in place.
        if (e) {
            putlog(LOG_ERROR, "[system: mkdir:%d:%s], in %s, failed to create directory %s", e, wsa_strerror(e),
                   "create_recursive_directory", whole.c_str());
            return -1;
        }
    }
    if (!created_any) mkdir("/", 0755);  // the root always exists
    return 1;
}
