// The start-up sequence (config) and the main loop. Each step completes
// before the next; the order matters because later steps use what earlier
// ones made (sections register processors in a fixed order, the caches exist
// before any section, the signal handlers before the listeners).
#include "startup.h"
#include "access_section.h"
#include "accesslog.h"
#include "cache.h"
#include "clamav.h"
#include "client_admission.h"
#include "clientpool.h"
#include "compat.h"
#include "config_fetch.h"
#include "config_file.h"
#include "config_sync.h"
#include "connection.h"
#include "cookie_filter.h"
#include "dnsbl.h"
#include "external_rules.h"
#include "forward.h"
#include "fprot.h"
#include "ftp_settings.h"
#include "general.h"
#include "global.h"
#include "hash.h"
#include "header_filter.h"
#include "hooks.h"
#include "icap.h"
#include "icp_server.h"
#include "interface_request.h"
#include "interface_secret.h"
#include "interface_test.h"
#include "kaspersky.h"
#include "keyword.h"
#include "ldap_profile.h"
#include "ldap_section.h"
#include "limit.h"
#include "log.h"
#include "mem.h"
#include "mime.h"
#include "misc.h"
#include "modules.h"
#include "net_connect.h"
#include "network.h"
#include "ntlm_talk.h"
#include "orvex.h"
#include "password_cache.h"
#include "performance_log.h"
#include "prefetch.h"
#include "prefetch_fetch.h"
#include "prefetch_page.h"
#include "profiles.h"
#include "proto_http_read.h"
#include "redirect.h"
#include "request.h"
#include "rewrite.h"
#include "section.h"
#include "section_editor.h"
#include "serverpool.h"
#include "settings.h"
#include "signals.h"
#include "sophie.h"
#include "statcount.h"
#include "stats.h"
#include "templates.h"
#include "threads.h"
#include "timers.h"
#include "url_filter.h"
#include "urlbl.h"
#include "worker.h"
#include "xml_read.h"
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <sys/resource.h>
#include <tinyxml.h>
#include <unistd.h>

unsigned clientid = 1;

namespace {

// The core calls these units only through what they register here: the
// worker loop and the connection's side of a hand-over, the pools that free
// descriptors, and the steps of the orderly exit.
void core_callbacks_register() {
    threads_register_handover(
        {process_entry, handover_client_id, handover_set_slot, handover_refuse, handover_counted, handover_peer});
    fd_failure_register(clientpool_clean_all, serverpool_clean_forced);
    signals_register_shutdown({net_listen_closeall, cache_section_graceful_exit, orvex_save_at_exit});
    config_fetcher_set(config_fetch_http);
}

void gmtoffset_setup() {
    gmtoffset = gmtoffset_compute(time(nullptr));
    if (gmtoffset <= 0) putlog(LOG_ADVICE, "GMT offset is -%u seconds", (unsigned)-gmtoffset);
    else putlog(LOG_ADVICE, "GMT offset is %u seconds", (unsigned)gmtoffset);
}

// OpenSSL 3 does its own locking, so no thread callbacks are needed.
void tls_setup() {
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    unsigned char seed[1024];
    for (unsigned char& byte : seed) byte = (unsigned char)(rand() % 255);
    RAND_seed(seed, sizeof seed);
}

// Only reports limits that cannot be read; nothing is changed.
void resource_limits_check() {
    static const int resources[] = {RLIMIT_AS,      RLIMIT_CORE,   RLIMIT_CPU,   RLIMIT_DATA, RLIMIT_FSIZE,
                                    RLIMIT_MEMLOCK, RLIMIT_NOFILE, RLIMIT_NPROC, RLIMIT_RSS,  RLIMIT_STACK};
    for (int resource : resources) {
        struct rlimit limit;
        if (getrlimit((__rlimit_resource)resource, &limit) != 0)
            putlog(LOG_ERROR, "[system: getrlimit:%d:%s], in %s, unable to get resource limit", errno,
                   strerror(errno), "config");
    }
}

void section_description_parse() {
    auto* document = new TiXmlDocument();
    std::string error;
    if (!xml_load(document, sectionfile, &error)) {
        putlog(LOG_ERROR, "Error when parsing section.xml: %s", error.c_str());
        putlog(LOG_WARNING, "Please correct errors in section.xml: %s", error.c_str());
        exit(1);
    }
    sectionxml = document;
}

void global_setup() {
    global_create();
    global->logbuffer = logbuffer_create();
    gmtoffset_setup();
    tls_setup();
    create_feedlog();
    global->dnscache = hash_create(8111);
    global->password_cache = password_cache_create(password_cachesize);
    global->dn_cache = dn_cache_create(DN_CACHE_BUCKETS);
    global->serverpool = new ServerPool();
    global->clientpool = new ClientPool();
    global->timers = timers_init();
}

// A configuration that cannot be read or holds a flawed value stops the
// start-up: running on defaults would silently ignore the administrator's rules.
void configuration_load() {
    if (!configfile[0]) return;
    if (!config_load(CONFIG_LOAD_REPLACE | CONFIG_LOAD_STARTUP, configfile)) {
        putlog(LOG_ERROR, "configuration file %s could not be loaded, stopping", configfile);
        fprintf(stderr, "configuration file %s could not be loaded\n", configfile);
        // The signal thread runs by now: exit() would destroy the log's
        // locks under it.
        signals_startup_failed(1);
    }
}

void timers_setup() {
    timers_add(global->timers, 1, 1, limits_reset, nullptr);
    timers_add(global->timers, 60, 1, dnscache_clean, nullptr);
    timers_add(global->timers, MEMORY_RETURN_INTERVAL, 1, memory_return, nullptr);
    timers_add(global->timers, password_cachexpire, 1, password_cache_clean, nullptr);
    timers_add(global->timers, 1, 1, rusage_timer, nullptr);
    timers_add(global->timers, syncinterval, 1, config_sync, nullptr);  // does nothing unless a slave
    if (PROCESS_OLD_LOGS == 1) timers_add(global->timers, 60, 1, zip_files, nullptr);
}

void service_threads_start() {
    thread_create_internal(serverpool_clean, nullptr);
    thread_create_internal(icp_thread, nullptr);
    thread_create_internal(unlink_thread, nullptr);
    thread_create_internal(clientpool_thread, nullptr);
    thread_create_internal(timer_thread, nullptr);
    thread_create_internal(performance_check, nullptr);
    thread_create_internal(orvex_cachedump, nullptr);
}

// Created in a fixed order: it is the order of the processors each section
// registers within a stage.
void sections_create() {
    access_section = new AccessSection();
    filter_section = new FilterSection();
    prefetch_section = new PrefetchSection();
    cache_section = new CacheSection();
    general_section = new GeneralSection();
    html_linelength_set(general_section->linelength_get());  // its defaults stand until a configuration loads
    dnsbl_section = new DnsblSection();
    network_section = new NetworkSection();
    header_section = new HeaderSection();
    template_section = new TemplateSection();
    cookie_section = new CookieSection();
    ldap_section = new LdapSection();
    rewrite_section = new RewriteSection();
    icap_section = new ICAPSection();
    fprot_section = new FProtSection();
    kaspersky_section = new KasperskySection();
    sophie_section = new SophieSection();
    orvex_section = new ORVEX_Section();
    external_section = new ExternalSection();
    ftp_section = new FtpSection();
    profile_section = new ProfileSection();
    mime_section = new MimeSection();
    redirect_section = new RedirectSection();
    keyword_section = new KeywordSection();
    forward_section = new ForwardSection();
    limit_section = new LimitSection();
    clamav_section = new ClamAVSection();
    urlbl_section = new URLBLSection();
}

void proxy_hostname_log() {
    if (proxyhost[0] || !general_section) {
        putlog(LOG_NETWORK, "proxy hostname: %s", proxyhost);
        return;
    }
    putlog(LOG_NETWORK, "proxy hostname: %s", general_section->proxy_hostname_get().c_str());
}

void listeners_open_all() {
    if (listenip[0]) net_listen(listenport, listenip);
    network_section->check();
}

// A HUP taken during start-up has dropped the listeners already.
void listeners_open() {
    if (!signals_listeners_open(listeners_open_all))
        putlog(LOG_ADVICE, "listeners not opened: dropped by a HUP during start-up, until restart");
}

// What the daemon holds for itself once started (listeners, logs, pipes,
// stores) stays out of the clients' share of the descriptor limit.
void descriptor_budget_set() {
    unsigned long own = descriptors_open_count();
    client_admission_own_set(own);
    unsigned long limit = descriptor_limit();
    if (limit)
        putlog(LOG_NETWORK, "descriptors: limit %lu, %lu held by the daemon, room for %lu clients", limit, own,
               client_admission_capacity(limit, own));
}

void kerberos_setup() {
    if (setup_gss_service_name() != 0) putlog(LOG_ERROR | LOG_SECURITY, "GSS_API: Acquire Credentials failed");
}

}  // namespace

unsigned clientid_take(unsigned& counter) {
    if (counter == UINT_MAX || counter == 0) {
        counter = 2;
        return 1;
    }
    return counter++;
}

int gmtoffset_compute(time_t now) {
    struct tm broken;
    gmtime_r(&now, &broken);
    broken.tm_isdst = 0;  // read the GMT fields back as local standard time
    time_t as_local = mktime(&broken);
    int offset = (int)(as_local - now);
    if (broken.tm_isdst > 0) offset -= 3600;
    return offset;
}

void config() {
    core_callbacks_register();
    global_setup();
    resource_limits_check();
    section_description_parse();
    performance_log = new PerformanceLog();
    sections_create();
    // Before any request: the exchange watches response bodies as they come.
    protocol_http_read_register();
    // A request read inside an NTLM or Negotiate exchange takes the road's
    // header and body steps it came too late for.
    ntlm_request_steps_register(request_steps_again);
    connection_interface_test_set(interface_request_addressed);
    section_editor_register();
    prefetch_page_register();
    // The web interface's logins and form tokens rest on it; drawn before the
    // first connection, so a missing random source stops the start.
    interface_secret_init();
    modules_load();
    globalstats_init();
    signal_setup();
    net_init();
    kerberos_setup();
    configuration_load();
    config_sync(nullptr);
    hooks.Execute(configure, nullptr, nullptr);
    proxy_hostname_log();
    listeners_open();
    // Once, whether or not the section is enabled: the database is not
    // read again, so a section enabled later by an edit finds it in place.
    urlbl_section->load();
    timers_setup();
    prefetch_section->init_threads(protocol_prefetch);
    service_threads_start();
    descriptor_budget_set();
}

void mainloop() {
    config();
    for (;;) {
        CONNECTION_T* connection = net_accept(-1);
        if (!connection) continue;
        connection->client_id = clientid_take(clientid);
        add_new_connection(connection);
    }
}
