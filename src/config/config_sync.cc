// Slave synchronisation. The master's export is taken whole or not at all:
// a document that does not parse, lacks the root element or holds a value
// that does not convert is refused and the slave keeps its last good
// configuration, so nothing answering on the master's address can stop it.
#include "config_sync.h"
#include "config_file.h"
#include "config_url.h"
#include "log.h"
#include "settings.h"
#include "stringlist.h"
#include <cstdio>
#include <strings.h>
#include <tinyxml.h>

namespace {

const unsigned SYNC = LOG_SYNC;
const unsigned SYNC_FAILING = LOG_SYNC | LOG_ERROR;

bool list_names(const std::string& list, const std::string& name) {
    for (const std::string& entry : StringList(list, ','))
        if (strcasecmp(entry.c_str(), name.c_str()) == 0) return true;
    return false;
}

std::string master_url() {
    char url[320];
    snprintf(url, sizeof url, "http://%.255s:%d/quorvanel.cfg/xml", masterhost, masterport);
    return url;
}

// Loads the chosen sections of the export; whether every one of them loaded.
// Refuses the whole export (false, *refused set) when a value does not convert.
bool sync_sections(std::unique_ptr<TiXmlDocument> exported, bool* refused) {
    std::lock_guard<std::mutex> guard(documentlock);
    std::string only = syncsections, except = nosyncsections;
    ConfigStage stage = config_stage(*exported, CONFIG_LOAD_REPLACE, [&](const std::string& name) {
        return config_sync_selects(name, only, except);
    });
    if (stage.flaws) {
        *refused = true;
        return false;
    }
    putlog(SYNC, "syncronizing with %s:%d", masterhost, masterport);
    config_apply(stage);
    for (const SectionLoad& loaded : stage.sections) putlog(SYNC, "syncronized section: %s", loaded.section->name.c_str());
    for (const std::string& name : stage.skipped) putlog(SYNC_FAILING, "failed to syncronize section: %s ", name.c_str());
    config_document_set(std::move(exported));
    return stage.skipped.empty();
}

void sync_failed() { putlog(SYNC_FAILING, "failed to syncronize with master"); }

}  // namespace

bool config_sync_selects(const std::string& name, const std::string& only, const std::string& except) {
    if (!only.empty() && !list_names(only, name)) return false;
    return !list_names(except, name);
}

void config_sync(void*) {
    if (!slave) return;
    ConfigFetched fetched = config_fetch(master_url(), CONFIG_SYNC_DEADLINE);
    if (fetched.result == CONFIG_FETCH_BAD_URL) return sync_failed();
    if (fetched.result != CONFIG_FETCH_ANSWERED) {
        putlog(SYNC_FAILING, "No Response from %s:%d", masterhost, masterport);
        return sync_failed();
    }
    if (fetched.status != 200) {
        putlog(SYNC_FAILING, "%s:%d responded with %d", masterhost, masterport, fetched.status);
        return sync_failed();
    }
    if (!fetched.has_last_modified) {
        putlog(SYNC_FAILING, "Cannot estimate last configuration update of %s", masterhost);
        return sync_failed();
    }
    if (fetched.last_modified == documentsynctime.load()) {
        putlog(LOG_DEBUG | SYNC, "already syncronized with %s:%d at %d", masterhost, masterport,
               int(fetched.last_modified));
        return;
    }
    std::string error;
    std::unique_ptr<TiXmlDocument> exported = config_text_parse(fetched.body, &error);
    bool refused = !exported;
    bool complete = exported && sync_sections(std::move(exported), &refused);
    if (refused) {
        putlog(SYNC_FAILING, "invalid data recieved from %s:%d", masterhost, masterport);
        return sync_failed();
    }
    if (!complete || !config_save(configfile)) {
        putlog(SYNC_FAILING, "failed to synchronize local configuration file %s", configfile);
        if (!complete) sync_failed();
        return;
    }
    putlog(SYNC, "synchronized local configuration file %s", configfile);
    documentsynctime = fetched.last_modified;
}
