// The activity log: putlog, its level bits, the in-memory buffer of recent
// lines and log rotation.
#ifndef QUORVANEL_LOG_H
#define QUORVANEL_LOG_H

// Each level above 0 is a single bit, so a call can OR a severity with a subject: LOG_ERROR |
// LOG_NETWORK is 33554432 + 2 = 33554434. LOG_ADVICE is 0 and cannot be found with a mask test.
enum LogLevel : int {
    LOG_ADVICE = 0,
    LOG_REQUEST = 1,
    LOG_NETWORK = 2,
    LOG_URLFILTER = 4,
    LOG_HEADER = 8,
    LOG_MIMEFILTER = 16,
    LOG_COOKIEFILTER = 32,
    LOG_REDIRECT = 64,
    LOG_TEMPLATE = 128,
    LOG_KEYWORD = 256,
    LOG_REWRITE = 512,
    LOG_LIMITS = 1024,
    LOG_CACHE = 2048,
    LOG_PREFETCH = 4096,
    LOG_ICP = 8192,
    LOG_FORWARD = 16384,
    LOG_SYNC = 32768,
    LOG_ANTIVIRUS = 65536,
    LOG_EXTERNAL = 131072,
    LOG_ICAP = 262144,
    LOG_DNSBL = 524288,
    LOG_URLBL = 1048576,
    LOG_URLCOMMAND = 2097152,
    LOG_MODULE = 4194304,
    LOG_SECURITY = 8388608,
    LOG_WARNING = 16777216,
    LOG_ERROR = 33554432,
    LOG_PROFILES = 67108864,
    LOG_DEBUG = 134217728,
    LOG_VERIFY = 268435456,
};

// The attribute makes the compiler check the arguments from the third on against the format.
void putlog(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));

#endif
