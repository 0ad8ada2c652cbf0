// Which requests address the built-in web interface: the reserved host, an
// origin-form request whose Host header names it, and the path form
// "/quorvanel.cfg/..." on the proxy's own name or address.
#ifndef QUORVANEL_INTERFACE_REQUEST_H
#define QUORVANEL_INTERFACE_REQUEST_H
#include <cstdint>
#include <functional>
#include <string>

struct CONNECTION_T;
struct HEADER;

// The reserved host name of the web interface.
extern const char INTERFACE_HOST[];
// The path prefix of the origin form: the host with a leading "/".
extern const char INTERFACE_PATH_PREFIX[];

// How a request names the interface.
enum class InterfaceForm {
    NONE,         // it does not
    HOST,         // a request whose host is the reserved host
    HOST_HEADER,  // an origin-form request whose Host header is the reserved host
    PATH,         // an origin-form request for "/quorvanel.cfg..." on the proxy itself
};

// What the recognition looks at of a request.
struct InterfaceTarget {
    uint32_t kind = 0;
    const char* host = nullptr;
    const char* path = nullptr;
    const char* host_header = nullptr;
};

// A host value ("name", "name:port", "[v6]:port", as a Host header or a URL's
// authority writes it) split into its host, without the brackets of an IPv6
// literal, and its port, 80 when none is written; false when the port is not
// a port.
bool interface_host_split(const std::string& value, std::string* host, uint32_t* port);
// Whether a host (without port) is the reserved host: in any case, and also
// written fully qualified with one trailing dot.
bool interface_host_reserved(const std::string& host);
// Whether a host value names the reserved host, on whatever port: the one
// test of the request driver, the filters and the scanners alike.
bool interface_host_named(const char* host_value);
// Whether a host (without port) is the proxy's name (a trailing dot allowed)
// or the local address the client reached.
bool interface_host_own_name(const std::string& host, const std::string& proxy_name, const char* local_ip);

// Whether a Host header names this proxy itself: absent (the request can only
// be for whoever received it), the reserved host, or the proxy's host name or
// the local address the client reached together with the port it reached (80
// when none is written). Under transparent interception the path form on any
// other host belongs to that website: the interface must not answer (and set
// its login cookie) in a website's name.
bool interface_host_is_own(const char* host_header, const std::string& proxy_name, const char* local_ip,
                           int local_port);

// The form; `own_host` (does the Host header name this proxy?) is asked only
// for a path-form candidate, since it reads the general section.
InterfaceForm interface_form(const InterfaceTarget& target, const std::function<bool()>& own_host);

// The proxy's host name: the -H setting when given, else the general
// section's, at most 255 characters.
std::string interface_proxy_name();

// True when the request addresses the interface; an origin-form request
// named by its Host header becomes absolute-form.
bool interface_request(CONNECTION_T* connection);
// The same as 1 or 0, for the request processors that leave such requests
// alone.
int isthis_interface_request(CONNECTION_T* connection);
// The same question without turning the request into a proxy request: the
// filters ask it on stages before the road has settled the request's form.
int interface_request_addressed(CONNECTION_T* connection);

// The path the dispatch works on: for an origin-form request the path after
// the prefix, for any other the whole path (query included).
std::string interface_path(const HEADER* header);

#endif
