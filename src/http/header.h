// The parsed form of one HTTP (or ICAP) header block, its line records, and
// the parsers that turn received request and response blocks into it.
// Plug-ins are compiled against this declaration, so the layout is shared.
#ifndef QUORVANEL_HEADER_H
#define QUORVANEL_HEADER_H
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <string_view>

class Socket;

// A connection's two sockets, in every read, write and transfer function.
enum : int {
    SIDE_CLIENT = 0,
    SIDE_SERVER = 1,
};

// Request kinds.
enum : uint32_t {
    HDR_CONNECT = 0,
    HDR_RESPONSE = 1,
    HDR_ABSOLUTE = 2,
    HDR_ORIGIN = 3,
    HDR_ICAP_REQUEST = 4,
    HDR_ICAP_RESPONSE = 5,  // 5 and 6 are both written with an ICAP status line
};

// Header flags.
enum : uint32_t {
    HDR_FILTERED = 0x1,
    HDR_HAS_LENGTH = 0x2,
    HDR_DEFAULT_PORT = 0x4,
    HDR_CREDENTIALS = 0x8,
    HDR_HAS_BODY = 0x100000,
};

// Limits, in characters without the terminating NUL.
enum : unsigned {
    HDR_METHOD_MAX = 23,
    HDR_URI_MAX = 2047,
    HDR_VERSION_MAX = 9,
    HDR_URI_USER_MAX = 128,
    HDR_URI_PASSWORD_MAX = 128,
    HDR_STATUS_LINE_MAX = 255,  // bytes, line end included
    HDR_LINE_MAX = 16384,
    HDR_BLOCK_MAX = 81916,
    HDR_BUFFER_SIZE = 81920,
    HDR_FULL_URL_MAX = 2046,
    HDR_AUTHENTICATE_MAX = 8191,
};

// One header line. kind 1: an ordinary line, written back from the list;
// kind 0: held in a HEADER member or hop-by-hop, never written from the list.
struct HTTP_HEADER {
    int kind = 1;
    std::string name;   // as received, without the colon
    std::string value;  // leading blanks removed
};
using HTTP_HEADER_LIST = std::list<HTTP_HEADER>;

// One parsed header. Every text member is a heap string (malloc) owned by
// the HEADER, null when absent; replace one by freeing the old text first
// (header_text_set does both).
struct HEADER {
    char* raw_header = nullptr;
    char* full_url = nullptr;
    uint32_t request_kind = 0;
    int32_t http_version = 0;  // 0 HTTP/0.9, 1 other, 2 HTTP/1.1
    // A request's: the major version its line names in its third word,
    // "HTTP/" (any case) and digits ("HTTP/9.9" gives 9, past 999 it reads
    // 1000); -1 when there is no such word. The proxy speaks only major 1.
    int32_t http_major = -1;
    uint32_t port = 0;
    int32_t status_code = -1;
    uint64_t content_length = 0;  // meaningful while HDR_HAS_LENGTH is set
    int32_t chunked = 0;
    int32_t keepalive = -1;        // -1 not given, 0 close, 1 keep-alive
    int32_t proxy_keepalive = -1;
    char* url_username = nullptr;
    char* url_password = nullptr;
    char* method = nullptr;
    char* scheme = nullptr;
    char* host = nullptr;
    char* path = nullptr;
    char* referer = nullptr;
    char* user_agent = nullptr;
    char* location = nullptr;
    char* content_type = nullptr;
    char* content_encoding = nullptr;
    char* accept_encoding = nullptr;
    char* www_authenticate = nullptr;
    char* authorization = nullptr;
    char* range = nullptr;
    char* proxy_authenticate = nullptr;
    char* proxy_authorization = nullptr;
    char* host_header = nullptr;
    char* content_type_base = nullptr;
    char* cache_control = nullptr;
    char* expires = nullptr;
    char* if_modified_since = nullptr;
    char* last_modified = nullptr;
    char* warning = nullptr;
    char* age = nullptr;
    char* x_cache = nullptr;
    char* x_forwarded_for = nullptr;
    char* via = nullptr;
    char* encapsulated = nullptr;
    HTTP_HEADER_LIST header_list;
    HTTP_HEADER_LIST filtered_list;
    uint32_t hdr_flags = 0;

    HEADER() = default;
    ~HEADER();
    HEADER(const HEADER&) = delete;  // http_header_dup makes copies
    HEADER& operator=(const HEADER&) = delete;
};

HEADER* header_new();
void http_header_free(HEADER* header);
HEADER* http_header_dup(HEADER* header);
// Frees the header records and lines the calling thread keeps for its next
// headers: a thread about to idle holds none.
void header_spares_release();

struct HeaderFree {
    void operator()(HEADER* header) const { http_header_free(header); }
};
using HeaderPtr = std::unique_ptr<HEADER, HeaderFree>;

// Replaces one text member with a copy of value (null clears it).
void header_text_set(char** member, const char* value);

// Parsers: null (after one log line) for a block that is malformed or whose
// message framing is ambiguous.
HEADER* http_header_parse_request(char* text);
HEADER* http_header_parse_response(char* text);
// Parses the lines after the first into the members and header_list; the
// header's request_kind must already be set (requests are checked strictly,
// responses are repaired). false when the lines make the message unusable.
bool http_header_list_parse(HEADER* header, char* text);

// Sets full_url to "scheme://host:port/path". false when that would exceed
// HDR_FULL_URL_MAX characters: full_url then holds the cut text and the
// request must be refused, since it no longer names what was asked.
bool header_complete(HEADER* header);

// A port as a URL or a Host line gives it: "1" to "65535" and nothing
// else. False leaves *port as it was.
bool header_port_parse(std::string_view text, uint32_t* port);

// Bounds of one header-block read.
struct HeaderReadLimits {
    unsigned block_max = HDR_BLOCK_MAX;  // longest block; a longer one is refused
    // Pipelined bytes the other socket may park in its buffer; past this it
    // is watched for hang-up only.
    unsigned other_buffer_max = HDR_BUFFER_SIZE;
};

// How a header-block read ended. A refused block and a peer that went away
// must be told apart: the first is answered, the second has no one to answer.
enum class HeaderEnd {
    COMPLETE,   // the block through its empty line
    REFUSED,    // too long, a line without an end, or a NUL byte: text is null
    TIMED_OUT,  // the deadline passed first
    CLOSED,     // the wanted peer hung up or failed, or the read was given up
};

// What a header-block read brought, and what became of the two sockets.
struct HeaderReadResult {
    char* text = nullptr;        // heap text (the caller frees it), or null
    HeaderEnd end = HeaderEnd::CLOSED;
    bool wanted_closed = false;  // the wanted peer hung up or failed
    bool other_closed = false;   // the other peer hung up or failed
};

// Reads one header block (through its empty line) from `wanted`, which is
// the `side` (SIDE_CLIENT or SIDE_SERVER) named `peer` in log lines, while
// keeping an eye on `other` (null: none). The text is the block, or on
// time-out or hang-up the part gathered so far, or null when there is none;
// a block over the limit, a line longer than SOCKET_LINE_MAX or a NUL byte is
// refused (null, HeaderEnd::REFUSED). `timeout` bounds the whole block in
// seconds, 0 or less for no limit: a peer trickling bytes cannot stretch it.
// While a client is awaited a closing server is only reported; while a
// server is awaited a vanishing client ends the read.
HeaderReadResult header_read(Socket* wanted, Socket* other, int side, const char* peer, int timeout,
                             const HeaderReadLimits& limits = HeaderReadLimits());

int header_type(char* text, unsigned len);
int header_length(char* text, unsigned len);
bool detect_end_of_headers(const char* buf, int pos);

#endif
