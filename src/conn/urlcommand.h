// URL commands: labels such as "xx--fresh." or "xx--template[blocked]." that
// a user writes in front of a host name to steer the proxy for one request.
// They are taken out of the request before anything looks at the host, kept
// with the connection, and looked up by name by the parts they concern.
#ifndef QUORVANEL_URLCOMMAND_H
#define QUORVANEL_URLCOMMAND_H

#include <string>

struct CONNECTION_T;
struct HEADER;

// One command. Shared with plug-ins, so its layout is fixed.
struct url_command_t {
    char* name;     // heap text, never null
    char* options;  // heap text between the square brackets; null without brackets
};

// Most commands taken from one text; further labels stay where they are.
// Far more than there are command names, and it keeps the per-request work
// that a hostile host or Referer can cause small.
constexpr int URL_COMMAND_MAX = 64;
// Longest URL or location built here, in characters.
constexpr unsigned URL_COMMAND_TEXT_MAX = 4095;

// Peels the command labels off the start of text, in place, and returns them
// as a NULL-terminated heap array in order; null when the text starts with
// no complete label.
url_command_t** url_command_parse(char* text);

// Replaces the connection's commands with those of its request header
// (taking them out of the header) and handles commands that the Referer
// carries. 1: go on; 0: a redirect has been sent to the client and the
// request is finished.
int url_command_extract(CONNECTION_T* connection);

// The first command whose name equals name without case; null when there is
// none or the list is null.
url_command_t* url_command_find(url_command_t** list, const char* name);

// Logs each command at level URL commands; a null list logs nothing.
void url_command_log(url_command_t** list);

// Frees every command and the array; null is allowed.
void url_command_free(url_command_t** list);

// The commands rendered back into host-prefix form ("xx--%s[%s]." or
// "xx--%s."), in order, as heap text; the list must not be null.
char* url_command_create(url_command_t** list);

// A redirect location rewritten, as heap text, so that it carries the
// connection's commands.
char* url_command_add(CONNECTION_T* connection, const char* location);

// The location of the redirect that repeats the request with commands in
// front of its host (the Host header's host and port for an origin-form
// request); empty when it would be longer than URL_COMMAND_TEXT_MAX.
std::string url_command_redirect_location(const HEADER* request, url_command_t** commands);

// Applies the "bypass" command to the connection's bypass bits, for a client
// whose permissions hold PERM_BYPASS.
void bypass_check(CONNECTION_T* connection);

#endif
