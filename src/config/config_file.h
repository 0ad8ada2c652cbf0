// The configuration document: loading a configuration file into every
// section, writing the sections' values back and saving the file.
#ifndef QUORVANEL_CONFIG_FILE_H
#define QUORVANEL_CONFIG_FILE_H
#include "section.h"
#include "utf8.h"
#include <atomic>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <tinyxml.h>
#include <vector>

// The configuration as last loaded (or an empty one made for a save); only a
// load that succeeded replaces it. Guarded by documentlock.
extern std::unique_ptr<TiXmlDocument> document;
// Taken before any section lock, never while one is held.
extern std::mutex documentlock;
// Time of the configuration. Atomic, so that an edit can stamp it without
// documentlock while it holds a section lock.
extern std::atomic<time_t> documentsynctime;
// The encoding `document` declares for its texts (xml_declared_encoding),
// in which the web interface stores what its forms send. Atomic for the same
// reason.
extern std::atomic<TextEncoding> documentencoding;

// Makes `loaded` the document, with its encoding; the caller holds
// documentlock.
void config_document_set(std::unique_ptr<TiXmlDocument> loaded);
// The text the document's writer puts down for it, as a save writes it and
// the export sends it; false when it cannot be had.
bool config_document_text(const TiXmlDocument& doc, std::string* text);

// Load flags: any non-zero value replaces the entries of each subsection,
// 0 appends. Start-up passes CONFIG_LOAD_REPLACE | CONFIG_LOAD_STARTUP.
enum ConfigLoadFlag {
    CONFIG_LOAD_APPEND = 0,
    CONFIG_LOAD_REPLACE = 1,
    CONFIG_LOAD_STARTUP = 2,
};

// Loads the configuration file `path` into every section (a URL goes to
// config_url_load). The whole document
// is read and checked before any section changes: 1 when it was loaded; 0
// when the file cannot be read, is not a configuration document or holds a
// value that does not convert, in which case every section and the previous
// document stay as they were. The reason is logged.
int config_load(int flag, const std::string& path);
// Loads a parsed configuration document into every section and makes it
// `document`, under documentlock: 1; or 0 when a value does not convert, in
// which case nothing changes and the refusal is logged naming `source`.
int config_document_load(std::unique_ptr<TiXmlDocument> loaded, int flag, const std::string& source);
// Whether `path` names a URL rather than a file: two non-empty parts around
// a colon.
bool config_path_is_url(const std::string& path);

// The checked values of the chosen sections of a document.
struct ConfigStage {
    std::vector<SectionLoad> sections;  // in name order
    std::vector<std::string> skipped;   // sections absent from the document or refused
    int flaws = 0;                      // values that did not convert, all sections together
};
// Reads and checks every section that `wanted` accepts (all when empty) from
// `doc`, in name order, changing nothing; the caller holds documentlock.
ConfigStage config_stage(const TiXmlDocument& doc, int flag,
                         const std::function<bool(const std::string&)>& wanted = nullptr);
// Puts checked values in force, section by section, each with its update().
void config_apply(ConfigStage& stage);

// Writes every section's current values into `document`, making an empty
// document first when there is none; the caller holds documentlock.
void config_xml_build();
// Rebuilds the document from the sections and writes it to `path` (through
// a new file that replaces the old one, once it reads back as written and
// holds only values the file can carry); whether it was written. When not,
// the reason (naming the section, entry and field of a value that does not
// read back or cannot be carried) is logged and, when `why` is given, put
// there.
bool config_save(const std::string& path, std::string* why = nullptr);

#endif
