// The command line: options into the process-wide settings, the usage text,
// the version line and the file checks main makes before it daemonises.
#include "options.h"
#include "ranges.h"
#include "settings.h"
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits.h>
#include <pthread.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#ifndef QUORVANEL_VERSION
// Used when the build does not define the macro itself, so the version line and the usage text
// still have a word to print.
#define QUORVANEL_VERSION "unknown"
#endif

namespace {

const char* const EDITION = "Velmora Edition";
// The largest value -t accepts, itself included.
const int THREADS_MAX = 16384;
// An exclusive bound: option_stack accepts 30 at most, and the search in stack_exponent_min stops
// here.
const int STACK_EXPONENT_MAX = 31;  // 2^31 no longer fits the int setting

// Usage names of the log-level bits 1, 2, 4 ... 134217728.
const char* const LEVEL_NAMES[] = {
    "requests", "network", "url filtering", "header filtering", "mime filtering",
    "cookie filtering", "redirections", "templates", "keyword filtering", "rewriting",
    "limits", "caching", "prefetching", "ICP", "forwarding", "config syncronization",
    "antivirus", "external parsers", "ICAP", "DNS blacklist", "URL blacklist",
    "URL commands", "modules", "security", "warnings", "errors", "profiles", "debug",
};

// atoi semantics without atoi's undefined overflow.
int option_number(const char* text) {
    errno = 0;
    // strtol skips leading blanks and stops at the first character that is no digit, so "8111:600"
    // gives 8111 and a text without a number gives 0. Callers count on both.
    long value = strtol(text, nullptr, 10);
    // Where long is wider than int, a plain cast would wrap; clamping turns "99999999999" into
    // 2147483647 instead.
    if (value > INT_MAX) return INT_MAX;
    if (value < INT_MIN) return INT_MIN;
    return (int)value;
}

// The parts of "a:b:c" by position; empty parts stay empty so callers can skip them.
std::string colon_part(const char* text, int index) {
    // Index 0 is the text up to the first colon. For "60::5", index 1 steps past one colon and
    // stops at the next, giving an empty part, and index 2 gives "5". An index beyond the last
    // colon gives an empty part too, so callers cannot tell a missing part from an empty one.
    const char* start = text;
    for (int i = 0; i < index; i++) {
        start = strchr(start, ':');
        if (!start) return "";
        start++;
    }
    const char* end = strchr(start, ':');
    return end ? std::string(start, end - start) : std::string(start);
}

// Prints the usage and hands back the result that makes main exit with 1.
OptionsResult refuse(char** argv) {
    show_help(argv);
    return OPTIONS_EXIT_FAIL;
}

// -L ip:port: both are needed and the address must fit listenip.
bool option_listen(const char* value) {
    const char* colon = strchr(value, ':');
    // The length before the colon must stay below the array size, because the terminator needs the
    // last byte.
    if (!colon || (size_t)(colon - value) >= sizeof listenip) return false;
    setting_set(listenip, (unsigned)(colon - value) + 1, value);
    listenport = option_number(colon + 1);
    return true;
}

// -M host:port: without a colon the option means nothing.
bool option_master(const char* value) {
    const char* colon = strchr(value, ':');
    // True here means accepted, not applied: masterhost, masterport and slave keep their values
    // and parsing goes on.
    if (!colon) return true;
    if ((size_t)(colon - value) >= sizeof masterhost) return false;
    setting_set(masterhost, (unsigned)(colon - value) + 1, value);
    masterport = option_number(colon + 1);
    // With slave set, options_check_files lets the daemon start without a config file.
    slave = 1;
    return true;
}

// -P size:age. A size below 1 with a positive age cannot hold anything, so
// it turns the password cache off instead of making a table without buckets.
bool option_password_cache(const char* value) {
    const char* colon = strchr(value, ':');
    if (!colon) return false;
    // The whole value can be passed, since the number ends at the colon.
    int size = option_number(value);
    int age = option_number(colon + 1);
    // "8111:600" stores both numbers and turns the cache on, while "0:600" and "0:0" turn it off.
    // What remains, such as "0:-1" or "-5:0", changes nothing and is still accepted.
    if (size > 0) {
        password_cachesize = size;
        password_cachexpire = age;
        authflag = 0;
    } else if (age > 0 || (size == 0 && age == 0)) {
        authflag = 1;
    }
    return true;
}

// -b snd:rcv. Negative sizes would become huge block sizes, so they are refused.
bool option_buffers(const char* value) {
    std::string parts[2] = {colon_part(value, 0), colon_part(value, 1)};
    int* targets[2] = {&SND_BUF, &RCV_BUF};
    // Both parts are checked before either is stored, so a refused value such as "4096:-1" leaves
    // both settings untouched.
    for (int i = 0; i < 2; i++) {
        if (!parts[i].empty() && option_number(parts[i].c_str()) < 0) return false;
    }
    for (int i = 0; i < 2; i++) {
        if (!parts[i].empty()) *targets[i] = option_number(parts[i].c_str());
    }
    // Compares the settings as they now stand, so a part left out counts with the value it already
    // had. BLOCKSIZE follows the larger buffer only above 8192: "16384:4096" makes it 16384,
    // "4096:8192" leaves it alone.
    unsigned larger = (unsigned)SND_BUF > (unsigned)RCV_BUF ? (unsigned)SND_BUF : (unsigned)RCV_BUF;
    if (larger > 8192) BLOCKSIZE = (int)larger;
    return true;
}

// -k idle:interval:count; missing or empty parts keep their value.
void option_keepalive(const char* value) {
    // The position in this array is the position in the option's value, so the order must match
    // idle:interval:count. "60::5" sets the first and third and keeps the interval.
    int* targets[3] = {&TCP_KEEPIDLE_TIME, &TCP_KEEPINTVL_TIME, &TCP_KEEPCNT_COUNTS};
    for (int i = 0; i < 3; i++) {
        std::string part = colon_part(value, i);
        if (!part.empty()) *targets[i] = option_number(part.c_str());
    }
}

// -z n: a stack below the thread minimum or beyond the int range would make
// every worker creation fail.
bool option_stack(const char* value) {
    int n = option_number(value);
    // The lower bound comes from the system at run time. With the usual 20 the stack becomes 1 <<
    // 20, or 1048576 bytes.
    if (n < stack_exponent_min() || n >= STACK_EXPONENT_MAX) return false;
    max_opt_stack = 1 << n;
    return true;
}

// -t n: a table without room for even the main thread cannot work. More
// than the table holds is ignored, and said so: the operator asked for
// threads the daemon will never start.
bool option_threads(const char* value) {
    int n = option_number(value);
    // A value that is not a number reads as 0 and is refused here as well.
    if (n <= 0) return false;
    if (n > THREADS_MAX) {
        fprintf(stderr, "-t %s is more threads than the table holds; ignored, the limit stays %d\n", value, MAXTHREADS);
        return true;
    }
    MAXTHREADS = n;
    return true;
}

// -F ranges: a list that does not parse would trust no one silently.
bool option_forwarders(const char* value) {
    // A list too long for the setting is refused whole, since a shortened one could drop a range
    // or end in the middle of an address.
    if (strlen(value) >= sizeof trusted_forwarders) return false;
    try {
        // Built only to see whether it throws; the object is dropped at once, and the text itself
        // is what gets stored.
        IpRangeList(std::string(value));
    } catch (const ConfigError&) {
        return false;
    }
    setting_set(trusted_forwarders, sizeof trusted_forwarders, value);
    return true;
}

// modules_load joins moduledir and a file name with nothing in between, so the stored directory
// must end in a slash: "mods" becomes "mods/", "mods/" stays, and an empty value becomes "/".
void option_moduledir(const char* value) {
    char dir[sizeof moduledir];
    setting_set(dir, sizeof dir - 1, value);  // leave room for the slash
    size_t len = strlen(dir);
    if (len == 0 || dir[len - 1] != '/') strcat(dir, "/");
    setting_set(moduledir, sizeof moduledir, dir);
}

// The order on the command line matters. "-a access.log -l native.log" names the feed
// access.log.orvfeed; with -l first, the feed name is built from whatever slogfile held before -a
// was read.
void option_logfile(const char* value) {
    setting_set(logfile, sizeof logfile, value);
    // The feed file follows the access log named so far on the command line.
    setting_set(orvfeed, sizeof orvfeed, (std::string(slogfile) + ".orvfeed").c_str());
}

// One option; false when its value is refused.
bool option_apply(int letter, const char* value) {
    // Only the cases that return a helper's result can refuse a value; the others accept what they
    // are given, and their numbers go through option_number without a range check here.
    switch (letter) {
    case 'c': setting_set(configfile, sizeof configfile, value); break;
    case 's': setting_set(sectionfile, sizeof sectionfile, value); break;
    case 'l': option_logfile(value); break;
    case 'a': setting_set(slogfile, sizeof slogfile, value); break;
    case 'e': setting_set(elogfile, sizeof elogfile, value); break;
    case 'p': setting_set(pidfile, sizeof pidfile, value); break;
    case 'u': setting_set(username, sizeof username, value); break;
    case 'g': setting_set(group, sizeof group, value); break;
    case 'H': setting_set(proxyhost, sizeof proxyhost, value); break;
    case 'L': return option_listen(value);
    case 'M': return option_master(value);
    case 'S': setting_set(syncsections, sizeof syncsections, value); break;
    case 'E': setting_set(nosyncsections, sizeof nosyncsections, value); break;
    case 'I': syncinterval = option_number(value); break;
    case 'm': option_moduledir(value); break;
    case 'x': setting_set(pamfile, sizeof pamfile, value); break;
    case 'K': setting_set(krbSrvPrinc, sizeof krbSrvPrinc, value); break;
    case 'F': return option_forwarders(value);
    case 'y': setting_set(installation_key_file, sizeof installation_key_file, value); break;
    case 'r': setting_set(plogfile, sizeof plogfile, value); break;
    case 'P': return option_password_cache(value);
    case 't': return option_threads(value);
    case 'z': return option_stack(value);
    case 'T': THREAD_TIMEOUT = option_number(value); break;
    case 'C': CLIENT_POOL_TIMEOUT = option_number(value); break;
    case 'b': return option_buffers(value);
    case 'k': option_keepalive(value); break;
    case 'o': overload_factor = option_number(value); break;
    case 'J': LOG_SIZE_LIMIT = option_number(value); break;
    case 'j': PROCESS_OLD_LOGS = option_number(value); break;
    case 'd': loglevel = option_number(value); break;
    // main then skips daemon_detach and the pid file and goes to mainloop in the foreground, after
    // switching group and user.
    case 'f': daemonize = 0; break;
    // Returning true below lets parsing continue after an unknown letter or a missing argument.
    default: break;  // getopt has already reported it
    }
    return true;
}

// Joins a relative path to the current directory; false when it does not fit.
bool path_make_absolute(char* setting, size_t size) {
    // An empty setting means the option was not given and must stay empty, because tests such as
    // main's on pidfile[0] depend on it.
    if (setting[0] == 0 || setting[0] == '/') return true;
    char cwd[PATH_MAX];
    if (!getcwd(cwd, sizeof cwd)) return false;
    // In the root directory getcwd already ends in a slash, so "x" becomes "/x" and not "//x".
    std::string joined = std::string(cwd) + (cwd[strlen(cwd) - 1] == '/' ? "" : "/") + setting;
    // size() leaves out the terminator, hence >=. The setting is not touched on failure, so the
    // caller can still print the path as it was given.
    if (joined.size() >= size) return false;
    memcpy(setting, joined.c_str(), joined.size() + 1);
    return true;
}

}  // namespace

int get_my_release_build() { return 20130528; }

std::string version_line() {
    char line[256];
    snprintf(line, sizeof line, "%s - VERSION - %s - BUILD - %d", EDITION, QUORVANEL_VERSION,
             get_my_release_build());
    return line;
}

int stack_exponent_min() {
    long minimum = sysconf(_SC_THREAD_STACK_MIN);
    // sysconf gives -1 when it has no value for the limit; the compile-time constant stands in.
    if (minimum <= 0) minimum = PTHREAD_STACK_MIN;
    // Finds the smallest n whose power of two reaches the minimum: 16384 gives 14, 16385 gives 15.
    // Should the search run to STACK_EXPONENT_MAX, option_stack refuses every value.
    int n = 0;
    while (n < STACK_EXPONENT_MAX && (1L << n) < minimum) n++;
    return n;
}

std::string usage_text(const char* program) {
    std::string text;
    char line[512];
    // All calls share the one buffer, and snprintf cuts a longer result at 511 characters, so add
    // is for single lines only.
    auto add = [&](const char* format, auto... values) {
        snprintf(line, sizeof line, format, values...);
        text += line;
    };
    add("\n%s", EDITION);
    add(" - VERSION - %s - BUILD - %d", QUORVANEL_VERSION, get_my_release_build());
    add("\nUsage: %s [options]\n\n", program ? program : "quorvanel");
    // Appended directly because this block is far longer than the buffer behind add.
    text +=
        " -c <file>            : location of config file (required)\n"
        " -s <file>            : location of section file (required)\n"
        " -l <file>            : file to log activity to (native log)\n"
        " -a <file>            : alternate format log file (access log)\n"
        " -e <file>            : alternate format log file (extended log)\n"
        " -H <hostname>        : proxy's hostname (overrides configuration file)\n"
        " -L <ip:port>         : specify address and port to listen on\n"
        " -M <host:port>       : master host and port to syncronize configuration from\n"
        " -S <sections>        : comma separated list of sections to syncronize from master (default: all sections)\n"
        " -E <sections>        : comma separated list of sections to not syncronize from master (default: none)\n"
        " -I <seconds>         : time interval between syncronization attempts to master\n"
        " -m <dir>             : module directory\n"
        " -p <file>            : PID file\n"
        " -u <username>        : run as alternate user\n"
        " -g <groupname>       : run in alternate group\n"
        " -F <addresses>       : trusted forwarders, whose X-Forwarded-For names the client to the access rules:\n"
        "                        addresses or ranges (a.b.c.d-e.f.g.h), comma separated (default: none)\n"
        " -y <file>            : file holding the installation key, which unlocks the stored LDAP bind passwords\n"
        "                        (letters, digits and '_'; readable by the -u/-g user; default: none)\n";
    add(" -x <pam>             : set the file containing PAM directives (default: %s) \n", "quorvanel");
    add(" -P <size:age>        : set the maximum size and age of the password_cache (default: %d:%d)\n", 8111, 600);
    add(" -t <max_threads>     : specify the maximum number of allowed concurrent threads (less than: %d)\n", THREADS_MAX);
    add(" -z <stack_size>      : specify the base value for thread stacksize (Default of 20, sets the stack size to %d) \n", 1048576);
    // From here on, defaults taken from a setting show its current value: "-T 5 -h" prints 5,
    // since -T was applied before the help was asked for.
    add(" -T <thread_timeout>  : specify the time in seconds for a thread to wait for another connection (default: %d)\n", THREAD_TIMEOUT);
    add(" -C <socket_timeout>  : specify the minimum time in seconds for a Client socket to be presumed available (default: %d)\n", CLIENT_POOL_TIMEOUT);
    add(" -b <SND_BUF:RCV_BUF> : specify the TCP Send and Receive Buffer sizes (default: %d:%d)\n", SND_BUF, RCV_BUF);
    add(" -k <keepidle_time:keepalive_intvl:keepalive_count>  : specify the TCP Keepalive parameters (default: %d:%d:%d)\n",
        TCP_KEEPIDLE_TIME, TCP_KEEPINTVL_TIME, TCP_KEEPCNT_COUNTS);
    add(" -o <overload_factor> : overload factor (default: %d)\n", 1);
    text +=
        " -J <log_size_limit>  : log file size limit in bytes (default: 52428800)\n"
        " -j <process_old_logs>: specify action to take when log file size exceeds log_size_limit (default: 0)\n"
        " Add any of the following to specify action to take when log file size exceeds log_size_limit:\n"
        " 0 = Delete old log files\n"
        " 1 = Compress old log files using gzip\n"
        " 2 = Do nothing, leave old log files, as they are\n"
        " -f                   : don't daemonize (log written to stdout)\n"
        " -h                   : show this help, message and exit \n"
        " -v                   : show quorvanel version, and exit \n";
    add(" -d <level>           : set log level (default: %d)\n\n", loglevel);
    text += " Add any of the following to specify logging detail:\n";
    // A name's place in LEVEL_NAMES decides its number, so a name inserted in the middle would
    // shift all that follow. "requests" is 1 and "url filtering" is 4, so level 5 asks for both.
    int bit = 1;
    for (const char* name : LEVEL_NAMES) {
        add(" %9d = ", bit);
        text += name;
        text += "\n";
        bit <<= 1;
    }
    return text;
}

void show_help(char** argv) {
    fputs(usage_text(argv ? argv[0] : nullptr).c_str(), stderr);
    fflush(stderr);
}

OptionsResult options_parse(int argc, char** argv) {
    optind = 0;  // full reset, so the table can be read more than once
    int letter;
    // A colon after a letter means it takes an argument, which getopt leaves in optarg. A new
    // option needs its letter here, a case in option_apply and a line in usage_text.
    while ((letter = getopt(argc, argv, "c:s:l:a:e:p:u:g:H:L:M:S:E:I:m:x:K:F:y:r:P:t:z:T:C:b:k:o:J:j:d:fhv")) != -1) {
        if (letter == 'h') {
            show_help(argv);
            return OPTIONS_EXIT_OK;
        }
        if (letter == 'v') {
            printf("%s\n", version_line().c_str());
            fflush(stdout);
            return OPTIONS_EXIT_OK;
        }
        // Options before the refused one stay applied, which does no harm as main exits on this
        // result.
        if (!option_apply(letter, optarg)) return refuse(argv);
    }
    return OPTIONS_RUN;
}

// Must run after options_parse, which reads its values from these same strings. argv[0] is kept,
// so the process still shows its name but no longer its arguments.
void options_wipe(int argc, char** argv) {
    for (int i = 1; i < argc; i++) memset(argv[i], 0, strlen(argv[i]));
}

// Runs before daemon_detach, while standard error still reaches the terminal and relative paths
// still resolve against the starting directory. stat shows only that a file exists, not that it
// can be read.
int options_check_files() {
    struct stat info;
    // A config file that is named must exist even for a slave; only leaving it out is allowed
    // there.
    if (configfile[0]) {
        if (stat(configfile, &info) != 0) {
            fprintf(stderr, "couldn't stat %s\n", configfile);
            return 1;
        }
    } else if (slave != 1) {
        fprintf(stderr, "config file option missing\n");
        return 1;
    }
    if (!sectionfile[0]) {
        fprintf(stderr, "section file option missing\n");
        return 1;
    }
    if (stat(sectionfile, &info) != 0) {
        fprintf(stderr, "couldn't stat %s\n", sectionfile);
        return 1;
    }
    return 0;
}

// daemon_detach changes the directory to /, so relative paths must be resolved before it. A path
// setting missing from this table would keep its relative form and be looked up under /
// afterwards.
int options_make_absolute() {
    struct {
        char* setting;
        size_t size;
    } paths[] = {
        {configfile, sizeof configfile}, {sectionfile, sizeof sectionfile},
        {logfile, sizeof logfile},       {slogfile, sizeof slogfile},
        {elogfile, sizeof elogfile},     {orvfeed, sizeof orvfeed},
        {pidfile, sizeof pidfile},       {moduledir, sizeof moduledir},
        {plogfile, sizeof plogfile},     {installation_key_file, sizeof installation_key_file},
    };
    // Stops at the first path that fails; those before it are already rewritten, and main exits.
    for (auto& path : paths) {
        if (!path_make_absolute(path.setting, path.size)) {
            fprintf(stderr, "path cannot be made absolute: %s\n", path.setting);
            return 1;
        }
    }
    return 0;
}
