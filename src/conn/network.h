// The proxy's listening sockets and the accept of client connections, and
// the "network" section: where to listen, and which local address outgoing
// server connections bind to.
#ifndef QUORVANEL_NETWORK_H
#define QUORVANEL_NETWORK_H
#include "section.h"
#include "stringlist.h"
#include <netinet/in.h>
#include <string>
#include <utility>
#include <vector>

struct CONNECTION_T;

constexpr int SOCKLIST_SLOTS = 20;

enum SocklistState : int {
    SOCKLIST_FREE = 0,
    SOCKLIST_LISTENING = 1,
};

// One listener. The listening slots always form a prefix of the table.
struct SOCKLIST_T {
    int state;
    int fd;
    int port;
    char* address;  // owned copy of the bound address; NULL when bound to all
};

// Written at start-up and by the signal thread closing the listeners; the
// accept loop is its only reader. Guarded by socklist_lock, which is never
// held across the wait for clients.
extern SOCKLIST_T socklist[SOCKLIST_SLOTS];

// Marks every slot free; 0.
int net_init();
// Opens, tunes and binds one listening socket (address NULL: all
// addresses); the slot index, or -1 after logging "failed to bind to".
int net_listen(int port, const char* address);
void net_listen_closeall();
// Address (empty: all) and port of every open listener, so that the proxy
// can tell a destination that is itself.
std::vector<std::pair<std::string, int>> net_listen_endpoints();
// Waits at most `timeout` seconds (-1: no limit) on every listener and
// returns one newly accepted client, or NULL.
CONNECTION_T* net_accept(int timeout);

// Listen backlog from the somaxconn file at `path` (25 when it is missing or
// holds no number), capped at MAXTHREADS.
int net_listen_backlog(const char* path);

class NetworkSection : public Section {
public:
    enum ListenField { LISTEN_ENABLED, LISTEN_COMMENT, LISTEN_PORT, LISTEN_ADDRESS };
    enum InterfaceField {
        INTERFACE_ENABLED, INTERFACE_COMMENT, INTERFACE_LDAP_PROFILES, INTERFACE_PROFILES, INTERFACE_ADDRESS
    };

    struct Listen {
        int enabled;  // only 1 opens the listener
        std::string comment;
        int port;     // -1: skipped
        std::string address;  // empty: all addresses
    };
    struct Interface {
        int enabled;
        std::string comment;
        StringList ldap_profiles;
        StringList profiles;
        std::string address;
    };

    // Both in entry order, disabled entries included; guarded by the section lock.
    std::vector<Listen> listens;
    std::vector<Interface> interfaces;

    NetworkSection();
    void update() override;
    ~NetworkSection() override;

    // Opens the listener of every enabled listen entry; once, at start-up.
    void check();
    // The local address outgoing connections of this request bind to; the
    // any-address when no rule applies.
    in_addr interface_select(CONNECTION_T* connection);
};

extern NetworkSection* network_section;

#endif
