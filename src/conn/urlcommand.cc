// URL commands: parsing the "xx--" labels off hosts, Host headers, path
// segments and Referers, finding, logging, rendering and freeing them,
// keeping them across redirects, and the "bypass" command.
#include "urlcommand.h"
#include "connection.h"
#include "connection_header.h"
#include "fatal.h"
#include "header.h"
#include "log.h"
#include "mem.h"
#include "url.h"
#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>
#include <vector>

namespace {

const char COMMAND_PREFIX[] = "xx--";
const size_t COMMAND_PREFIX_LENGTH = sizeof COMMAND_PREFIX - 1;

char* command_text_copy(const char* text, size_t length, const char* function) {
    char* copy = xstrndup(text, (unsigned)length);
    if (!copy) FATAL_ALLOC(function, (unsigned)length + 1);
    return copy;
}

char* command_text_copy(const std::string& text, const char* function) {
    return command_text_copy(text.data(), text.size(), function);
}

// Makes one command from the label that starts at label and ends before its
// dot. The options may run past that dot up to the closing bracket, but
// never past the end of the text.
url_command_t* command_from_label(const char* label, size_t label_length, size_t text_left) {
    const char* name = label + COMMAND_PREFIX_LENGTH;
    size_t name_length = label_length - COMMAND_PREFIX_LENGTH;
    const char* options = nullptr;
    size_t options_length = 0;

    const char* open = static_cast<const char*>(memchr(name, '[', name_length));
    if (open) {
        name_length = (size_t)(open - name);
        size_t searched = std::min(label_length, text_left - (size_t)(open - label));
        const char* close = static_cast<const char*>(memchr(open, ']', searched));
        if (close) {
            options = open + 1;
            options_length = (size_t)(close - options);
        }
    }

    auto* command = static_cast<url_command_t*>(xmalloc(sizeof(url_command_t)));
    if (!command) FATAL_ALLOC("url_command_parse", sizeof(url_command_t));
    command->name = command_text_copy(name, name_length, "url_command_parse");
    command->options = options ? command_text_copy(options, options_length, "url_command_parse") : nullptr;
    return command;
}

// "xx--name[options]." or "xx--name." for every command, in order.
std::string commands_render(url_command_t** list) {
    std::string out;
    for (url_command_t** command = list; *command; ++command) {
        out += COMMAND_PREFIX;
        out += (*command)->name;
        if ((*command)->options) {
            out += '[';
            out += (*command)->options;
            out += ']';
        }
        out += '.';
    }
    return out;
}

// Origin form without a Host header: the commands may stand in the first
// path segment ("/xx--fresh./index.html"), which the path then loses.
url_command_t** path_segment_commands(HEADER* request) {
    if (!request->path) return nullptr;
    const char* first = strchr(request->path, '/');
    if (!first) return nullptr;
    const char* second = strchr(first + 1, '/');
    if (!second) return nullptr;
    char* segment = url_decode(first + 1, (unsigned)(second - first - 1));
    url_command_t** commands = url_command_parse(segment);
    free(segment);
    if (commands) header_text_set(&request->path, second);
    return commands;
}

// Takes the commands out of the request itself.
url_command_t** request_commands(HEADER* request) {
    if (request->request_kind == HDR_ORIGIN) {
        if (request->host_header) return url_command_parse(request->host_header);
        return path_segment_commands(request);
    }
    if (!request->host) return nullptr;
    url_command_t** commands = url_command_parse(request->host);
    // The host only got shorter, so the URL fits where the old one did.
    if (commands) header_complete(request);
    return commands;
}

// Takes the commands out of the Referer, which is rewritten without them;
// null when it carries none.
url_command_t** referer_commands(HEADER* request) {
    const char* start = strstr(request->referer, "://");
    start = start ? start + 3 : request->referer;
    char* decoded = url_decode(start, UINT_MAX);
    url_command_t** commands = url_command_parse(decoded);
    if (commands) {
        char* encoded = url_encode(decoded, UINT_MAX);
        std::string referer = std::string(request->scheme ? request->scheme : "") + "://" + encoded;
        free(encoded);
        if (referer.size() > URL_COMMAND_TEXT_MAX) referer.resize(URL_COMMAND_TEXT_MAX);
        header_text_set(&request->referer, referer.c_str());
    }
    free(decoded);
    return commands;
}

}  // namespace

std::string url_command_redirect_location(const HEADER* request, url_command_t** commands) {
    std::string host;
    unsigned port = request->port;
    if (request->host) {
        host = request->host;
    } else if (request->host_header) {
        // The Host header may name a port; the request then goes there.
        host = request->host_header;
        size_t colon = host.find(':');
        if (colon != std::string::npos) {
            port = (unsigned)atoi(host.c_str() + colon + 1);
            host.erase(colon);
        }
    }
    std::string location = std::string(request->scheme ? request->scheme : "") + "://" + commands_render(commands) +
                           host + ":" + std::to_string(port) + (request->path ? request->path : "/");
    // A cut location would send the browser somewhere else.
    if (location.size() > URL_COMMAND_TEXT_MAX) return std::string();
    return location;
}

namespace {

// Answers the request with a redirect that carries the Referer's commands,
// so that a page's sub-requests inherit the page's commands. false when no
// location could be made.
bool referer_redirect_send(CONNECTION_T* connection, url_command_t** commands) {
    std::string location = url_command_redirect_location(connection->header, commands);
    if (location.empty()) return false;
    HeaderPtr answer(header_new());
    answer->request_kind = HDR_RESPONSE;
    answer->status_code = 302;
    answer->hdr_flags |= HDR_HAS_LENGTH;
    answer->content_length = 0;
    header_text_set(&answer->location, location.c_str());
    header_send(answer.get(), connection, SIDE_CLIENT, SEND_CLIENT);
    return true;
}

// The scheme of an absolute location, empty for a relative one.
std::string location_scheme(const char* location, const char* separator) {
    return std::string(location, (size_t)(separator - location));
}

struct BypassLetter {
    char letter;
    uint32_t bit;
};

const BypassLetter bypass_letters[] = {
    {'a', BYPASS_ANTIVIRUS}, {'c', BYPASS_COOKIE_FILTER}, {'d', BYPASS_DNSBL},
    {'e', BYPASS_EXTERNAL},  {'f', BYPASS_URL_FILTER},    {'h', BYPASS_HEADER_FILTER},
    {'i', BYPASS_ICAP},      {'k', BYPASS_KEYWORD_FILTER}, {'m', BYPASS_MIME_FILTER},
    {'p', BYPASS_FORWARD},   {'r', BYPASS_REDIRECT},      {'w', BYPASS_REWRITE},
};

uint32_t bypass_letter_bit(char letter) {
    for (const BypassLetter& entry : bypass_letters)
        if (entry.letter == letter) return entry.bit;
    return 0;
}

}  // namespace

url_command_t** url_command_parse(char* text) {
    if (!text) return nullptr;
    const size_t length = strlen(text);
    std::vector<url_command_t*> found;
    size_t taken = 0;  // bytes of the labels peeled off so far

    while (found.size() < (size_t)URL_COMMAND_MAX &&
           strncasecmp(text + taken, COMMAND_PREFIX, COMMAND_PREFIX_LENGTH) == 0) {
        const char* label = text + taken;
        const char* dot = strchr(label, '.');
        if (!dot) break;
        size_t label_length = (size_t)(dot - label);
        found.push_back(command_from_label(label, label_length, length - taken));
        taken += label_length + 1;
    }
    if (found.empty()) return nullptr;

    memmove(text, text + taken, length - taken + 1);
    unsigned bytes = (unsigned)((found.size() + 1) * sizeof(url_command_t*));
    auto** list = static_cast<url_command_t**>(xmalloc(bytes));
    if (!list) FATAL_ALLOC("url_command_parse", bytes);
    std::copy(found.begin(), found.end(), list);
    list[found.size()] = nullptr;
    return list;
}

int url_command_extract(CONNECTION_T* connection) {
    url_command_free(connection->url_commands);
    connection->url_commands = nullptr;
    HEADER* request = connection->header;
    if (!request) return 1;

    connection->url_commands = request_commands(request);
    if (!request->referer) return 1;
    url_command_t** inherited = referer_commands(request);
    if (!inherited) return 1;

    // A request that names its own commands keeps them.
    if (connection->url_commands) {
        url_command_free(inherited);
        return 1;
    }
    // Only a GET can be repeated by the browser; anything else, or a request
    // without a host to put the commands in front of, takes them as it is.
    if (!request->method || strcasecmp(request->method, "GET") != 0 || (!request->host && !request->host_header)) {
        connection->url_commands = inherited;
        return 1;
    }
    bool sent = referer_redirect_send(connection, inherited);
    url_command_free(inherited);
    return sent ? 0 : 1;
}

url_command_t* url_command_find(url_command_t** list, const char* name) {
    if (!list || !name) return nullptr;
    for (url_command_t** command = list; *command; ++command)
        if (strcasecmp((*command)->name, name) == 0) return *command;
    return nullptr;
}

void url_command_log(url_command_t** list) {
    if (!list) return;
    for (url_command_t** command = list; *command; ++command) {
        if ((*command)->options)
            putlog(LOG_URLCOMMAND, "command: %s, options: %s", (*command)->name, (*command)->options);
        else
            putlog(LOG_URLCOMMAND, "command: %s", (*command)->name);
    }
}

void url_command_free(url_command_t** list) {
    if (!list) return;
    for (url_command_t** command = list; *command; ++command) {
        free((*command)->name);
        free((*command)->options);
        free(*command);
    }
    free(list);
}

char* url_command_create(url_command_t** list) {
    FATAL_ASSERT(list, "url_command_create");
    return command_text_copy(commands_render(list), "url_command_create");
}

char* url_command_add(CONNECTION_T* connection, const char* location) {
    if (!location) location = "";
    HEADER* request = connection->header;
    if (!request || !connection->url_commands) return command_text_copy(location, strlen(location), "url_command_add");

    const std::string scheme = request->scheme ? request->scheme : "";
    const std::string prefix = scheme + "://" + commands_render(connection->url_commands);
    const std::string authority = std::string(request->host ? request->host : "") + ":" + std::to_string(request->port);
    std::string rewritten;
    if (const char* separator = strstr(location, "://")) {
        // A location on another scheme (an http page sending the browser to
        // https) is left as it is: rewriting it onto the request's scheme
        // would take the browser off TLS.
        if (strcasecmp(location_scheme(location, separator).c_str(), scheme.c_str()) != 0)
            return command_text_copy(location, strlen(location), "url_command_add");
        rewritten = prefix + (separator + 3);
    } else if (location[0] == '/') {
        rewritten = prefix + authority + location;
    } else {
        std::string directory = request->path ? request->path : "/";
        directory.erase(directory.rfind('/') == std::string::npos ? 0 : directory.rfind('/') + 1);
        rewritten = prefix + authority + directory + location;
    }
    // A cut location would send the browser somewhere else; without the
    // commands it still reaches the right place.
    if (rewritten.size() > URL_COMMAND_TEXT_MAX) return command_text_copy(location, strlen(location), "url_command_add");
    return command_text_copy(rewritten, "url_command_add");
}

void bypass_check(CONNECTION_T* connection) {
    if (!(connection->permissions & PERM_BYPASS)) return;
    url_command_t* command = url_command_find(connection->url_commands, "bypass");
    if (!command) return;
    if (!command->options) {
        connection->bypass = UINT32_MAX;
        return;
    }
    bool set = true;
    for (const char* c = command->options; *c; ++c) {
        if (*c == '+') {
            set = true;
        } else if (*c == '-') {
            set = false;
        } else if (uint32_t bit = bypass_letter_bit(*c)) {
            if (set)
                connection->bypass |= bit;
            else
                connection->bypass &= ~bit;
        }
    }
}
