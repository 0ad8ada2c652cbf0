// Negotiate (Kerberos) and NTLM authentication. Minimal: the start-up step
// that settles the service principal; acquiring the acceptor's credentials
// and the exchanges come with Negotiate support.
#include "ntlm_talk.h"
#include "log.h"
#include "settings.h"
#include <cerrno>
#include <cstring>
#include <string>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// The host's name as the resolver gives it back for its first address; empty
// when it cannot be had.
std::string gethost_name() {
    char host[64] = "";
    if (gethostname(host, sizeof host - 1) != 0) {
        putlog(LOG_ERROR | LOG_SECURITY, "%s:%d: gethostname: [%d:%s]", "gethost_name", __LINE__, errno,
               strerror(errno));
        return "";
    }
    putlog(LOG_SECURITY, "GSS setup: hostname: %s", host);
    struct addrinfo* found = nullptr;
    int rc = getaddrinfo(host, nullptr, nullptr, &found);
    if (rc != 0 || !found) {
        putlog(LOG_ERROR | LOG_SECURITY, "%s:%d: hostname: %s getaddrinfo:%d:%s", "gethost_name", __LINE__, host,
               rc, gai_strerror(rc));
        return "";
    }
    char name[64] = "";
    rc = getnameinfo(found->ai_addr, found->ai_addrlen, name, sizeof name, nullptr, 0, 0);
    freeaddrinfo(found);
    if (rc != 0) {
        putlog(LOG_ERROR | LOG_SECURITY, "%s:%d: error while resolving ip address with getnameinfo: %s\n",
               "gethost_name", __LINE__, gai_strerror(rc));
        return "";
    }
    return name;
}

}  // namespace

int setup_gss_service_name() {
    if (krbSrvPrinc[0]) {
        putlog(LOG_SECURITY, "GSS setup: Kerberos Service Principal: %s", krbSrvPrinc);
        return 0;
    }
    putlog(LOG_WARNING | LOG_SECURITY, "GSS setup: Kerberos Service Principal: %s", "NULL");
    std::string host = gethost_name();
    if (host.empty()) {
        putlog(LOG_ERROR | LOG_SECURITY,
               "%s:%d: Local hostname could not be determined. Please specify the service principal\n",
               "setup_gss_service_name", __LINE__);
        return -1;
    }
    putlog(LOG_SECURITY, "GSS setup: Kerberos Service Principal: %s [derived from hostname]",
           ("HTTP@" + host).c_str());
    return 0;
}
