// Upstream forwarding: the "forward" section, the rules that gather peers for
// a request, ranking by CARP, the choice among the best, and writing the
// choice into the connection.
#include "forward.h"
#include "connection.h"
#include "fatal.h"
#include "general.h"
#include "header.h"
#include "log.h"
#include "mem.h"
#include "profile_find.h"
#include <cstdlib>
#include <cstring>
#include <shared_mutex>
#include <strings.h>

ForwardSection* forward_section = nullptr;

namespace {

constexpr FieldSpec global_fields[] = {
    {ForwardSection::ENABLED, "enabled", FIELD_BOOL},
    {ForwardSection::CARP, "carp", FIELD_BOOL},
    {ForwardSection::CARP_MODULUS, "carp_modulus", FIELD_UINT},
};

constexpr FieldSpec rule_fields[] = {
    {ForwardSection::RULE_ENABLED, "enabled", FIELD_BOOL},
    {ForwardSection::RULE_COMMENT, "comment", FIELD_STRING},
    {ForwardSection::RULE_LDAP_PROFILES, "ldap_profiles", FIELD_STRING_LIST},
    {ForwardSection::RULE_PROFILES, "profiles", FIELD_STRING_LIST},
    {ForwardSection::RULE_HOST, "host", FIELD_STRING},
    {ForwardSection::RULE_USER, "user", FIELD_STRING},
    {ForwardSection::RULE_PASSWORD, "password", FIELD_STRING},
    {ForwardSection::RULE_DOMAIN, "domain", FIELD_STRING},
    {ForwardSection::RULE_PORT, "port", FIELD_INT, FIELD_PORT_OR_MINUS_ONE},
    {ForwardSection::RULE_ICP, "icp", FIELD_STRING_SELECT_ONE},
    {ForwardSection::RULE_ICP_PORT, "icp_port", FIELD_INT, FIELD_PORT},
    {ForwardSection::RULE_TYPE, "type", FIELD_STRING_SELECT_ONE},
    {ForwardSection::RULE_PROTOCOLS, "protocols", FIELD_STRING_SELECT_MANY},
};

// The multiplier of the protocol: m + m * 0x62531965.
constexpr uint32_t CARP_MULTIPLIER = 0x62531966u;

uint32_t rotl32(uint32_t value, unsigned bits) { return (value << bits) | (value >> (32 - bits)); }

// Every byte counts as a signed 8-bit value, as the protocol's reference does.
uint32_t carp_string_hash(const char* text) {
    uint32_t h = 0;
    for (const char* p = text; p && *p; ++p)
        h += rotl32(h, 19) + static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(*p)));
    return h;
}

const char* text_or_empty(const char* text) { return text ? text : ""; }

bool request_is_connect(const CONNECTION_T* connection) {
    return connection->header && connection->header->request_kind == HDR_CONNECT;
}

const char* request_url(const CONNECTION_T* connection) {
    return connection->header ? text_or_empty(connection->header->full_url) : "";
}

// Whether the rule's protocol mask lets this request through.
bool protocol_allowed(const CONNECTION_T* connection, const Forward& rule) {
    if (request_is_connect(connection)) return (rule.protocols & FORWARD_PROTO_CONNECT) != 0;
    const char* scheme = connection->header ? connection->header->scheme : nullptr;
    if (!scheme) return true;
    if (strcasecmp(scheme, "http") == 0) return (rule.protocols & FORWARD_PROTO_HTTP) != 0;
    if (strcasecmp(scheme, "ftp") == 0) return (rule.protocols & FORWARD_PROTO_FTP) != 0;
    return true;
}

void text_replace(char** member, const std::string& value) {
    char* copy = xstrdup(value.c_str());
    if (!copy) FATAL_ALLOC("forward_do", static_cast<unsigned>(value.size() + 1));
    free(*member);
    *member = copy;
}

int peer_code_of(const proxy_candidate& chosen) {
    switch (chosen.forward->icp) {
    case FORWARD_ICP_PARENT:
        return chosen.reply[0] == FORWARD_ICP_OP_HIT ? PEER_PARENT_HIT : PEER_FIRST_PARENT_MISS;
    case FORWARD_ICP_SIBLING:
        return PEER_SIBLING_HIT;
    default:
        return PEER_DEFAULT_PARENT;
    }
}

}  // namespace

Forward::Forward(const Item& item)
    : enabled(item.fields.at(ForwardSection::RULE_ENABLED).int_value),
      comment(item.fields.at(ForwardSection::RULE_COMMENT).text),
      ldap_profiles(item.fields.at(ForwardSection::RULE_LDAP_PROFILES).string_list),
      profiles(item.fields.at(ForwardSection::RULE_PROFILES).string_list),
      host(item.fields.at(ForwardSection::RULE_HOST).text),
      user(item.fields.at(ForwardSection::RULE_USER).text),
      password(item.fields.at(ForwardSection::RULE_PASSWORD).text),
      domain(item.fields.at(ForwardSection::RULE_DOMAIN).text),
      port(item.fields.at(ForwardSection::RULE_PORT).int_value),
      icp(item.fields.at(ForwardSection::RULE_ICP).int_value),
      icp_port(item.fields.at(ForwardSection::RULE_ICP_PORT).int_value),
      type(item.fields.at(ForwardSection::RULE_TYPE).int_value),
      protocols(item.fields.at(ForwardSection::RULE_PROTOCOLS).int_value) {}

int Forward::port_get() const {
    if (port != -1) return port;
    return type == FORWARD_CONNECT ? 443 : 3128;
}

uint32_t carp_hash_combined(const char* url, const char* member) {
    uint32_t m = rotl32(carp_string_hash(member) * CARP_MULTIPLIER, 21);
    uint32_t x = carp_string_hash(url) ^ m;
    return rotl32(x * CARP_MULTIPLIER, 21);
}

ForwardSection::ForwardSection() : Section("forward", 0) {
    layout_check(global_fields);
    layout_check("forward", rule_fields);
    enabled = &fields[ENABLED].int_value;
    carp = &fields[CARP].int_value;
    carp_modulus = &fields[CARP_MODULUS].uint_value;
}

ForwardSection::~ForwardSection() = default;

void ForwardSection::update() {
    forwards.clear();
    Subsection* rules = subsection_get("forward");
    if (!rules) return;
    for (const Item& item : rules->items) forwards.emplace_back(item);
}

uint32_t ForwardSection::carp_hash(const char* url, const char* member) {
    uint32_t x = carp_hash_combined(url, member);
    return *carp_modulus ? x % *carp_modulus : x;
}

time_t ForwardSection::get_status(Forward* forward) {
    std::lock_guard<std::mutex> hold(status_mutex);
    return forward->dead_since;
}

void ForwardSection::set_status(Forward* forward, int dead) {
    std::lock_guard<std::mutex> hold(status_mutex);
    forward->dead_since = dead ? time(nullptr) : 0;
}

std::vector<proxy_candidate> ForwardSection::candidates_gather(CONNECTION_T* connection) {
    std::vector<proxy_candidate> candidates;
    // An unknown own name matches no rule: an empty host is a stop rule, not
    // this proxy. The general section's lock is taken inside the forward
    // section's: that is the order of the two.
    std::string own = proxy_own_name();
    for (Forward& rule : forwards) {
        if (!rule.enabled) continue;
        if (!own.empty() && rule.host == own) continue;
        if (!protocol_allowed(connection, rule)) continue;
        if (!profile_find(connection->ldap_profiles, rule.ldap_profiles)) continue;
        if (!profile_find(connection->profiles, rule.profiles)) continue;
        if (rule.host.empty()) break;
        if (rule.type == FORWARD_HTTP && ((connection->flags & CONN_HTTPS) ||
                                          ((connection->flags & CONN_REVALIDATE) && rule.icp != FORWARD_ICP_NONE)))
            continue;
        proxy_candidate candidate;
        candidate.forward = &rule;
        candidates.push_back(candidate);
    }
    return candidates;
}

int ForwardSection::forward_do(CONNECTION_T* connection) {
    std::shared_lock<Section> hold(*this);
    if ((connection->bypass & BYPASS_FORWARD) || !*enabled) return 0;
    std::vector<proxy_candidate> candidates = candidates_gather(connection);
    if (candidates.empty()) return 0;
    Forward* chosen = proxy_select(connection, candidates);
    if (!chosen) return 0;
    connection->forward_mode = chosen->type;
    text_replace(&connection->forward_host, chosen->host);
    if (!chosen->user.empty()) text_replace(&connection->forward_user, chosen->user);
    if (!chosen->password.empty()) text_replace(&connection->forward_password, chosen->password);
    if (!chosen->domain.empty()) text_replace(&connection->forward_domain, chosen->domain);
    connection->forward_port = chosen->port_get();
    putlog(LOG_FORWARD, "[IP:%s] proxy %s:%d", text_or_empty(connection->client_ip), chosen->host.c_str(),
           connection->forward_port);
    return 0;
}

void ForwardSection::peer_select_carp(CONNECTION_T* connection, std::vector<proxy_candidate>& candidates) {
    const char* url = request_url(connection);
    for (proxy_candidate& candidate : candidates) candidate.priority = carp_hash(url, candidate.forward->host.c_str());
}

Forward* ForwardSection::proxy_select(CONNECTION_T* connection, std::vector<proxy_candidate>& candidates) {
    bool by_carp = *carp != 0;
    if (!request_is_connect(connection)) {
        if (by_carp)
            peer_select_carp(connection, candidates);
        else
            peer_select_icp(connection, candidates);
    }
    uint32_t highest = 0;
    for (proxy_candidate& candidate : candidates) {
        if (!by_carp && candidate.forward->icp == FORWARD_ICP_NONE) candidate.priority = 1;
        if (candidate.priority > highest) highest = candidate.priority;
    }
    if (by_carp) {
        // This proxy is a member of the array too: when it ranks best it
        // fetches itself; otherwise the object belongs to the peer's cache.
        uint32_t own = carp_hash(request_url(connection), proxy_own_name().c_str());
        if (own >= highest) return nullptr;
        connection->flags |= CONN_NO_CACHE_STORE;
    } else if (highest == 0) {
        return nullptr;
    }
    putlog(LOG_DEBUG | LOG_FORWARD, "[IP:%s] highest peer priority: %u", text_or_empty(connection->client_ip),
           highest);
    int best = 0;
    for (const proxy_candidate& candidate : candidates) best += candidate.priority == highest;
    int pick = rand() % best;
    for (const proxy_candidate& candidate : candidates) {
        if (candidate.priority != highest) continue;
        if (pick-- > 0) continue;
        connection->log_entry.set_peercode(by_carp ? PEER_CARP : peer_code_of(candidate));
        return candidate.forward;
    }
    FATAL_ASSERT_MSG("proxy_select");
}
