// Pure helpers of the FTP client: reply lines, the PASV port, sendable
// values, the listing sort choice and path pieces.
#include "ftp_reply.h"
#include "dirlist.h"
#include "url.h"
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>

// Turns reply text, form values and paths into plain results without touching a connection or
// keeping state between calls. The line parser tells whether a reply goes on, the PASV parser
// yields the port to connect to, and the line break check is applied to values before they become
// part of a command.
FtpReplyLine ftp_reply_line_parse(const char* line) {
    FtpReplyLine reply;
    if (!line) return reply;
    reply.code = isdigit((unsigned char)line[0]) ? atoi(line) : 0;
    // The tests stop at the first character that is no digit, the terminator included, so line[3]
    // is read only after three digits. "230-Hi" is not the last line; "230 Hi" and "23" are.
    bool three_digits =
        isdigit((unsigned char)line[0]) && isdigit((unsigned char)line[1]) && isdigit((unsigned char)line[2]);
    reply.last = !(three_digits && line[3] == '-');
    return reply;
}

int ftp_pasv_port(const char* reply) {
    const char* open = reply ? strchr(reply, '(') : nullptr;
    if (!open) return -1;
    std::string numbers(open + 1);
    size_t close = numbers.find(')');
    // A missing ")" is tolerated: the rest of the reply is then taken as the numbers.
    if (close != std::string::npos) numbers.erase(close);
    while (!numbers.empty() && isspace((unsigned char)numbers.back())) numbers.pop_back();
    for (char ch : numbers)
        if (!isdigit((unsigned char)ch) && ch != ',') return -1;
    struct sockaddr_in* address = ftpport_parse(numbers.c_str());
    if (!address) return -1;
    // The last two numbers form the port: (10,0,0,5,19,137) gives 19 * 256 + 137 = 5001. Port 0
    // cannot be connected to and becomes -1.
    int port = ntohs(address->sin_port);
    free(address);
    return port > 0 ? port : -1;
}

bool ftp_text_sendable(const std::string& text) { return text.find_first_of("\r\n") == std::string::npos; }

FtpSort ftp_sort_choose(const std::string& order, const std::string& field, int default_order, int default_field) {
    int chosen_order = order == "ascending" ? 0 : order == "descending" ? 1 : -1;
    int chosen_field = field == "name"   ? DIR_SORT_NAME
                       : field == "size" ? DIR_SORT_SIZE
                       : field == "date" ? DIR_SORT_DATE
                                         : -1;
    FtpSort sort;
    // Both values count or neither does: "descending" with an unknown field takes the default
    // order too.
    if (chosen_order >= 0 && chosen_field >= 0) {
        sort.order = chosen_order;
        sort.field = chosen_field;
    } else {
        sort.order = default_order;
        sort.field = default_field;
    }
    return sort;
}

std::string ftp_path_parent(const std::string& path) {
    size_t slash = path.rfind('/');
    // Without a slash the parent is the root, and ftp_path_leaf returns the whole text.
    return slash == std::string::npos ? std::string("/") : path.substr(0, slash + 1);
}

std::string ftp_path_leaf(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}
