// Defaults of the process-wide settings, kept in one table so that the
// start values and settings_reset cannot drift apart.
#include "settings.h"
#include <cstdio>

// Each row pairs a setting with its default and is expanded twice, once to define the variable and
// once to restore it. A new text setting also needs an earlier declaration with its array size.
#define TEXT_SETTINGS(X) \
    X(configfile, "") \
    X(sectionfile, "") \
    X(logfile, "") \
    X(slogfile, "") \
    X(elogfile, "") \
    X(orvfeed, "") \
    X(pidfile, "") \
    X(username, "") \
    X(group, "") \
    X(proxyhost, "") \
    X(listenip, "") \
    X(masterhost, "") \
    X(syncsections, "") \
    X(nosyncsections, "") \
    X(moduledir, "/opt/quorvanel/modules/") \
    X(pamfile, "quorvanel") \
    X(krbSrvPrinc, "") \
    X(trusted_forwarders, "") \
    X(installation_key_file, "") \
    X(plogfile, "/opt/quorvanel/quorvanel/logs/performance/performance.log")

#define NUMBER_SETTINGS(X) \
    X(listenport, 0) \
    X(masterport, 0) \
    X(slave, 0) \
    X(syncinterval, 60) \
    X(password_cachesize, 8111) \
    X(password_cachexpire, 600) \
    X(authflag, 0) \
    X(MAXTHREADS, 16384) \
    X(max_opt_stack, 1048576) \
    X(THREAD_TIMEOUT, 1) \
    X(CLIENT_POOL_TIMEOUT, 1) \
    X(SND_BUF, 8192) \
    X(RCV_BUF, 8192) \
    X(BLOCKSIZE, 8192) \
    X(TCP_KEEPIDLE_TIME, 900) \
    X(TCP_KEEPINTVL_TIME, 75) \
    X(TCP_KEEPCNT_COUNTS, 9) \
    X(overload_factor, 1) \
    X(LOG_SIZE_LIMIT, 52428800) \
    X(PROCESS_OLD_LOGS, 0) \
    X(loglevel, 134217727) \
    X(daemonize, 1) \
    X(gmtoffset, 0)

// Inside the brackets, sizeof name still refers to the earlier declaration, so the size is stated
// in one place. A default too long for its array fails to compile.
#define DEFINE_TEXT(name, value) char name[sizeof name] = value;
#define DEFINE_NUMBER(name, value) int name = value;
TEXT_SETTINGS(DEFINE_TEXT)
NUMBER_SETTINGS(DEFINE_NUMBER)

void setting_set(char* setting, unsigned size, const char* value) {
    // Text that does not fit is cut to size - 1 characters and still terminated; NULL clears the
    // setting. The value must not overlap the setting being written.
    snprintf(setting, size, "%s", value ? value : "");
}

void settings_reset() {
#define RESET_TEXT(name, value) setting_set(name, sizeof name, value);
#define RESET_NUMBER(name, value) name = value;
    TEXT_SETTINGS(RESET_TEXT)
    NUMBER_SETTINGS(RESET_NUMBER)
}
