// The "general" section: this proxy's own process-wide settings (host name,
// temporary directory, HTML line length, server-pool size and idle time) and
// the profile-restricted rules that give each request its timeouts, buffer
// limits, CONNECT ports, compression and forwarding-header switches.
#ifndef QUORVANEL_GENERAL_H
#define QUORVANEL_GENERAL_H
#include "ranges.h"
#include "regexp.h"
#include "section.h"
#include "stringlist.h"
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct CONNECTION_T;

// Seconds of each timeout when no rule applies to a request.
constexpr int GENERAL_TIMEOUT_DEFAULT = 60;

struct GeneralRegexFree {
    void operator()(regex_t* pattern) const;
};

// One rule, built from one entry; the first enabled rule whose profile
// lists match a request answers for every per-request value.
class General {
public:
    int enabled;
    std::string comment;
    StringList ldap_profiles;
    StringList profiles;
    int ctimeout;
    int timeout;
    int keeptimeout;
    unsigned maxdbuffer;
    unsigned maxubuffer;
    int bufferwait;
    PortRangeList cportrange;
    std::string encodemime;
    int compressout;
    int compressin;
    int xforwardedfor;
    int via;
    // Compiled encodemime, case-blind; null when the text is empty (or does
    // not compile, so that nothing is compressed).
    std::unique_ptr<regex_t, GeneralRegexFree> encodemime_regex;

    explicit General(const FieldVector& fields);
};

class GeneralSection : public Section {
public:
    enum Global { PROXY_HOSTNAME, TEMPDIR, LINELENGTH, POOLSIZE, POOLTIMEOUT };
    enum RuleField {
        RULE_ENABLED, RULE_COMMENT, RULE_LDAP_PROFILES, RULE_PROFILES, RULE_CTIMEOUT, RULE_TIMEOUT,
        RULE_KEEPTIMEOUT, RULE_MAXDBUFFER, RULE_MAXUBUFFER, RULE_BUFFERWAIT, RULE_CPORTRANGE, RULE_ENCODEMIME,
        RULE_COMPRESSOUT, RULE_COMPRESSIN, RULE_XFORWARDEDFOR, RULE_VIA
    };

    // Into the global field values; read under the section lock.
    const std::string* proxy_hostname;
    const std::string* tempdir;

    GeneralSection();
    void update() override;

    // The first matching rule or null; the caller holds the read lock.
    const General* find(CONNECTION_T* connection) const;

    unsigned maxdbuffer_get(CONNECTION_T* connection);
    unsigned maxubuffer_get(CONNECTION_T* connection);
    int bufferwait_get(CONNECTION_T* connection);
    int compressout_get(CONNECTION_T* connection);
    int compressin_get(CONNECTION_T* connection);
    int xforwardedfor_get(CONNECTION_T* connection);
    int via_get(CONNECTION_T* connection);
    // 1 when CONNECT may reach the port (also when no rule applies).
    int cportrange_check(CONNECTION_T* connection, int port);
    // 1 when the rule's expression finds the MIME type.
    int encodemime_check(CONNECTION_T* connection, const char* mime);
    // Copies the rule's three timeouts into the connection; the connect timeout.
    int set_general_properties(CONNECTION_T* connection);

    int linelength_get();
    int poolsize_get();
    int pooltimeout_get();
    // Copies of the two texts, taken under the read lock.
    std::string proxy_hostname_get();
    std::string tempdir_get();

private:
    const int* linelength;
    const int* poolsize;
    const int* pooltimeout;
    std::vector<General> rules;  // entry order, disabled ones included; guarded by the section lock

    template <typename T, typename Pick>
    T rule_value(CONNECTION_T* connection, T fallback, Pick pick);
    // Hands the pool size and timeout to the global server pool.
    void pool_limits_publish();
};

extern GeneralSection* general_section;

// The largest response body the "process" URL command lets a request hold
// whole past a smaller download buffer: room for any page, script or image
// a filter can sensibly take whole, while a request holds about this much
// at most, coded or decoded, whatever the server sends (a rule with a
// buffer wait keeps a second copy in the cache for its detached clients).
constexpr uint64_t PROCESS_BUFFER_MAX = 64u << 20;
// The connection's rule's plain download buffer and buffer wait (seconds);
// 0 without a general section.
unsigned download_buffer_of(CONNECTION_T* connection);
int buffer_wait_of(CONNECTION_T* connection);
// The largest response body held whole for a request: the rule's download
// buffer, raised to PROCESS_BUFFER_MAX by the "process" command.
uint64_t download_buffer_limit(unsigned maxdbuffer, bool process_command);
// The same for the connection's rule (none without a general section) and
// URL commands.
uint64_t download_buffer_limit_of(CONNECTION_T* connection);

// This proxy's own host name: option -H when given, else the general
// section's (taken under its read lock); empty when neither is known.
std::string proxy_own_name();

#endif
