// Process-wide settings from the command line: written by main before any
// thread exists, read without locks afterwards.
#ifndef QUORVANEL_SETTINGS_H
#define QUORVANEL_SETTINGS_H

extern char configfile[256];
extern char sectionfile[256];
extern char logfile[256];
extern char slogfile[256];
extern char elogfile[256];
extern char orvfeed[256];
extern char pidfile[256];
extern char username[256];
extern char group[256];
extern char proxyhost[256];
extern char listenip[16];
extern int listenport;
extern char masterhost[256];
extern int masterport;
extern int slave;
extern char syncsections[256];
extern char nosyncsections[256];
extern int syncinterval;
extern char moduledir[256];
extern char pamfile[256];
extern char krbSrvPrinc[256];
// Peers whose X-Forwarded-For names the client to the access rules: an
// address range list (option -F), empty by default, trusting no one.
extern char trusted_forwarders[1024];
// The file holding the installation key (option -y), read again by every
// rebuild of the directory rules; empty: no key.
extern char installation_key_file[256];
extern char plogfile[512];
extern int password_cachesize;
extern int password_cachexpire;
extern int authflag;
extern int MAXTHREADS;
extern int max_opt_stack;
extern int THREAD_TIMEOUT;
extern int CLIENT_POOL_TIMEOUT;
extern int SND_BUF;
extern int RCV_BUF;
extern int BLOCKSIZE;
extern int TCP_KEEPIDLE_TIME;
extern int TCP_KEEPINTVL_TIME;
extern int TCP_KEEPCNT_COUNTS;
extern int overload_factor;
extern int LOG_SIZE_LIMIT;
extern int PROCESS_OLD_LOGS;
extern int loglevel;
extern int daemonize;
extern int gmtoffset;

// Copies a text setting, cut to the size of its array.
void setting_set(char* setting, unsigned size, const char* value);
// Puts every setting back to its default (the command line starts from these).
void settings_reset();

#endif
