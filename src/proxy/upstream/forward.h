// Upstream forwarding: the "forward" section's peer rules, the choice of a
// peer for a request (CARP hashing or ICP ranking) and the hand-over of that
// choice to the connection.
#ifndef QUORVANEL_FORWARD_H
#define QUORVANEL_FORWARD_H
#include "section.h"
#include "stringlist.h"
#include <cstdint>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

struct CONNECTION_T;

// ICP modes of a rule.
enum ForwardIcp : int { FORWARD_ICP_NONE = 0, FORWARD_ICP_PARENT = 1, FORWARD_ICP_SIBLING = 2 };

// Request kinds a rule applies to (Forward::protocols).
enum ForwardProtocol : int { FORWARD_PROTO_HTTP = 1, FORWARD_PROTO_FTP = 2, FORWARD_PROTO_CONNECT = 4 };

// Peer codes written to the access log for a chosen peer.
enum ForwardPeerCode : int {
    PEER_FIRST_PARENT_MISS = 3,
    PEER_SIBLING_HIT = 6,
    PEER_PARENT_HIT = 9,
    PEER_DEFAULT_PARENT = 16,
    PEER_CARP = 20,
};

// The fixed header of an ICP message; a candidate keeps its peer's reply header.
enum { FORWARD_ICP_HEADER = 20 };
// Reply opcodes the ranking acts on, and the mark of a query not yet answered.
enum : unsigned char { FORWARD_ICP_OP_HIT = 2, FORWARD_ICP_OP_MISS = 3, FORWARD_ICP_NO_REPLY = 255 };

class Item;

// One peer rule, built from an entry's fields by position.
class Forward {
public:
    int enabled;
    std::string comment;
    StringList ldap_profiles;
    StringList profiles;
    std::string host;  // empty: requests the rule matches go direct
    std::string user;
    std::string password;
    std::string domain;
    int port;  // -1: 443 for type 3, 3128 for the others
    int icp;
    int icp_port;
    int type;       // becomes CONNECTION_T::forward_mode
    int protocols;  // ForwardProtocol bits
    time_t dead_since = 0;  // guarded by ForwardSection::status_mutex

    explicit Forward(const Item& item);
    // The port to connect to, -1 resolved.
    int port_get() const;
};

// One matching rule while a request's peer is chosen.
struct proxy_candidate {
    uint32_t request_number = 0;
    uint32_t priority = 0;
    unsigned char reply[FORWARD_ICP_HEADER] = {};  // reply[0]: the peer's reply opcode
    Forward* forward = nullptr;
};

class ForwardSection : public Section {
public:
    enum Global { ENABLED, CARP, CARP_MODULUS };
    enum RuleField {
        RULE_ENABLED, RULE_COMMENT, RULE_LDAP_PROFILES, RULE_PROFILES, RULE_HOST, RULE_USER, RULE_PASSWORD,
        RULE_DOMAIN, RULE_PORT, RULE_ICP, RULE_ICP_PORT, RULE_TYPE, RULE_PROTOCOLS
    };

    // Global field values, read in place under the section lock. These hide
    // Section::enabled, the section-level switch, which forwarding does not use.
    const int* enabled;
    const int* carp;
    const unsigned* carp_modulus;

    ForwardSection();
    ~ForwardSection() override;

    void update() override;
    // Chooses a peer for the request and writes it into the connection; 0.
    int forward_do(CONNECTION_T* connection);
    Forward* proxy_select(CONNECTION_T* connection, std::vector<proxy_candidate>& candidates);
    void peer_select_carp(CONNECTION_T* connection, std::vector<proxy_candidate>& candidates);
    void peer_select_icp(CONNECTION_T* connection, std::vector<proxy_candidate>& candidates);
    uint32_t carp_hash(const char* url, const char* member);
    time_t get_status(Forward* forward);
    void set_status(Forward* forward, int dead);

    // The rules gathered for a request, in rule order; the caller holds the
    // read lock for as long as it uses them.
    std::vector<proxy_candidate> candidates_gather(CONNECTION_T* connection);

private:
    std::vector<Forward> forwards;  // guarded by the section lock
    std::mutex status_mutex;        // guards every rule's dead_since
};

// The hash of the Cache Array Routing Protocol 1.0 without the modulus.
uint32_t carp_hash_combined(const char* url, const char* member);

extern ForwardSection* forward_section;

#endif
