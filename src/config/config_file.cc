// Loading the configuration file into the sections, checked as a whole
// before any section changes, and saving the sections' values back.
#include "config_file.h"
#include "config_url.h"
#include "log.h"
#include "settings.h"
#include "stringlist.h"
#include "xml.h"
#include "xml_read.h"
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

std::unique_ptr<TiXmlDocument> document;
std::mutex documentlock;
std::atomic<time_t> documentsynctime{0};
std::atomic<TextEncoding> documentencoding{TEXT_AS_IS};

namespace {

std::unique_ptr<TiXmlDocument> config_document_empty() {
    auto empty = std::make_unique<TiXmlDocument>();
    empty->LinkEndChild(new TiXmlDeclaration("1.0", "", ""));
    empty->LinkEndChild(new TiXmlElement(CONFIG_ROOT));
    return empty;
}

// The file a save replaces: a symbolic link stays in place, its target is
// rewritten.
std::string config_save_target(const std::string& path) {
    char resolved[PATH_MAX];
    if (realpath(path.c_str(), resolved)) return resolved;
    return path;
}

bool config_loads_again(const TiXmlDocument& written, FILE* in, std::string* why);

// Why a save is refused when what it wrote would not load again.
std::string save_refusal(const std::string& why) {
    return "it would not load again (" + why + "), the file stays as it was";
}

}  // namespace

bool config_document_text(const TiXmlDocument& doc, std::string* text) {
    char* data = nullptr;
    size_t size = 0;
    FILE* out = open_memstream(&data, &size);
    if (!out) return false;
    bool printed = doc.SaveFile(out);
    printed = fclose(out) == 0 && printed;
    if (printed) text->assign(data, size);
    free(data);
    return printed;
}

void config_document_set(std::unique_ptr<TiXmlDocument> loaded) {
    documentencoding = loaded ? xml_declared_encoding(*loaded) : TEXT_AS_IS;
    document = std::move(loaded);
}

namespace {

// A directory we may not create files in: the file itself is written, once
// its text is known to load again.
bool config_document_write_in_place(const TiXmlDocument& doc, const std::string& target, std::string* why) {
    std::string text;
    if (!config_document_text(doc, &text)) {
        *why = strerror(errno);
        return false;
    }
    FILE* check = fmemopen(&text[0], text.size(), "r");
    bool loads = check && config_loads_again(doc, check, why);
    if (!check) *why = strerror(errno);
    if (check) fclose(check);
    if (!loads) {
        if (check) *why = save_refusal(*why);
        return false;
    }
    FILE* out = fopen(target.c_str(), "w");
    bool written = out && fwrite(text.data(), 1, text.size(), out) == text.size();
    int saved_errno = errno;
    if (out) written = fclose(out) == 0 && written;
    if (!written) *why = strerror(saved_errno);
    return written;
}

// Whether the new file beside the old one loads again; *why tells when not.
bool config_written_loads_again(const TiXmlDocument& doc, const std::string& temporary, std::string* why) {
    FILE* in = fopen(temporary.c_str(), "rb");
    if (!in) {
        *why = save_refusal(strerror(errno));
        return false;
    }
    bool loads = config_loads_again(doc, in, why);
    fclose(in);
    if (!loads) *why = save_refusal(*why);
    return loads;
}

// Writes through a new file beside the old one and renames it over once it
// loads again, so that neither a failed write nor a document the reader
// refuses ever takes the old file's place; *why tells when it does not.
bool config_document_write(const TiXmlDocument& doc, const std::string& path, std::string* why) {
    std::string target = config_save_target(path);
    std::string temporary = target + ".new";
    FILE* out = fopen(temporary.c_str(), "w");
    if (!out) return config_document_write_in_place(doc, target, why);
    struct stat old;
    if (stat(target.c_str(), &old) == 0) fchmod(fileno(out), old.st_mode & 07777);
    bool written = doc.SaveFile(out) && fflush(out) == 0 && !ferror(out) && fsync(fileno(out)) == 0;
    int saved_errno = errno;
    written = fclose(out) == 0 && written;
    if (written && !config_written_loads_again(doc, temporary, why)) {
        unlink(temporary.c_str());
        return false;
    }
    if (written && rename(temporary.c_str(), target.c_str()) == 0) return true;
    if (written) saved_errno = errno;
    unlink(temporary.c_str());
    *why = strerror(saved_errno);
    return false;
}

// The parsed file, or NULL after logging why not. Only regular files are
// read: the parser would try to swallow a directory or a device whole.
std::unique_ptr<TiXmlDocument> config_file_parse(const std::string& path) {
    FILE* in = fopen(path.c_str(), "rb");
    if (!in) {
        putlog(LOG_ERROR, "unable to load configuration file %s: %s", path.c_str(), strerror(errno));
        return nullptr;
    }
    struct stat st;
    if (fstat(fileno(in), &st) != 0 || !S_ISREG(st.st_mode)) {
        fclose(in);
        putlog(LOG_ERROR, "unable to load configuration file %s: not a regular file", path.c_str());
        return nullptr;
    }
    auto parsed = std::make_unique<TiXmlDocument>(path.c_str());
    std::string error;
    bool ok = xml_load(parsed.get(), in, &error);
    fclose(in);
    if (!ok) {
        putlog(LOG_ERROR, "unable to load configuration file %s: %s", path.c_str(), error.c_str());
        return nullptr;
    }
    return parsed;
}

}  // namespace

bool config_path_is_url(const std::string& path) {
    int parts = 0;
    for (const std::string& part : StringList(path, ':'))
        if (!part.empty()) parts++;
    return parts >= 2;
}

ConfigStage config_stage(const TiXmlDocument& doc, int flag, const std::function<bool(const std::string&)>& wanted) {
    ConfigStage stage;
    for (const auto& entry : Section::map) {
        if (wanted && !wanted(entry.first)) continue;
        try {
            stage.sections.push_back(entry.second->load_check(&doc, flag));
            stage.flaws += stage.sections.back().flaws;
        } catch (const ConfigError&) {
            // Absent from the document, or a switchable global field that
            // cannot be read: the section keeps its values.
            stage.skipped.push_back(entry.first);
        }
    }
    return stage;
}

namespace {

// The whole text written for the child element `tag` of `parent`, a zero
// byte and all; empty when there is none.
std::string written_text(const TiXmlElement* parent, const std::string& tag) {
    const TiXmlElement* child = parent ? parent->FirstChildElement(tag.c_str()) : nullptr;
    const TiXmlNode* text = child ? child->FirstChild() : nullptr;
    return text ? text->ValueStr() : std::string();
}

bool written_active(const TiXmlElement* parent, const std::string& tag) {
    const TiXmlElement* child = parent ? parent->FirstChildElement(tag.c_str()) : nullptr;
    const char* active = child ? child->Attribute("active") : nullptr;
    return !active || strcasecmp(active, "true") == 0;
}

// What is wrong with the first field that reads back otherwise than
// `written` holds it ("field F reads back otherwise") or whose written value
// the file cannot carry as XML ("field F must be ...", as a form refuses
// it); empty when nothing is. A disabled field is not read.
std::string fields_read_fault(const FieldVector& read, const TiXmlElement* written, TextEncoding encoding) {
    for (const Field& field : read) {
        if (!field.enabled) continue;
        std::string text = written_text(written, field.name);
        if (field.text != text || (field.optional && field.active != written_active(written, field.name)))
            return "field " + field.name + " reads back otherwise";
        std::string refusal = xml_value_refusal(utf8_from_encoding(text, encoding));
        if (!refusal.empty()) return "field " + field.name + " must be " + refusal;
    }
    return "";
}

// Where and how the section's values read back otherwise than `doc`, the
// document written, holds them, or hold what the file cannot carry
// ("section S, entry E N, field F ..."); empty when they all read back as
// written.
std::string section_read_fault(const SectionLoad& read, const TiXmlDocument& doc) {
    const Section& section = *read.section;
    TextEncoding encoding = xml_declared_encoding(doc);
    std::string where = "section " + section.name;
    const TiXmlElement* written = config_root(&doc)->FirstChildElement(section.name.c_str());
    std::string fault = fields_read_fault(read.fields, written, encoding);
    if (!fault.empty()) return where + ", " + fault;
    for (size_t i = 0; i < section.subsections.size() && i < read.entries.size(); i++) {
        const std::string& tag = section.subsections[i].element_name;
        const TiXmlElement* entry = written ? written->FirstChildElement(tag.c_str()) : nullptr;
        int number = 1;
        for (const Item& item : read.entries[i]) {
            std::string at = where + ", entry " + tag + " " + std::to_string(number++);
            if (!entry) return at + " reads back otherwise";
            fault = fields_read_fault(item.fields, entry, encoding);
            if (!fault.empty()) return at + ", " + fault;
            entry = entry->NextSiblingElement(tag.c_str());
        }
        if (entry) return where + ", entry " + tag + " " + std::to_string(number) + " reads back otherwise";
    }
    return "";
}

// Whether a written configuration loads as the loader reads one: it parses,
// has its root, every value in it converts, and every value reads back as
// `written` holds it and is one the file can carry as XML, so that other
// readers take the file too (xml_value_refusal, which the web interface's
// forms ask as well). The writer puts down a value's bytes as they are and
// the reader takes them in the encoding the declaration names, so a value
// that is not in that encoding can make the document unreadable (a Latin-1
// letter read as UTF-8 swallows the end tag after it); and the reader's text
// ends at a zero byte.
bool config_loads_again(const TiXmlDocument& written, FILE* in, std::string* why) {
    TiXmlDocument again;
    if (!xml_load(&again, in, why)) return false;
    if (!config_root(&again)) {
        *why = std::string("no root element \"") + CONFIG_ROOT + "\"";
        return false;
    }
    ConfigStage stage = config_stage(again, CONFIG_LOAD_REPLACE);
    if (stage.flaws) {
        *why = std::to_string(stage.flaws) + " flawed value(s)";
        return false;
    }
    if (!stage.skipped.empty()) {
        *why = "section " + stage.skipped.front() + " does not read back";
        return false;
    }
    for (const SectionLoad& read : stage.sections) {
        *why = section_read_fault(read, written);
        if (!why->empty()) return false;
    }
    return true;
}

}  // namespace

void config_apply(ConfigStage& stage) {
    for (SectionLoad& staged : stage.sections) staged.section->load_apply(staged);
}

int config_document_load(std::unique_ptr<TiXmlDocument> loaded, int flag, const std::string& source) {
    std::lock_guard<std::mutex> guard(documentlock);
    ConfigStage stage = config_stage(*loaded, flag);
    if (stage.flaws) {
        if (flag & CONFIG_LOAD_STARTUP)
            putlog(LOG_ERROR, "configuration file %s not loaded: %d flawed value(s)", source.c_str(), stage.flaws);
        else
            putlog(LOG_ERROR, "configuration file %s refused: %d flawed value(s), the previous configuration stays",
                   source.c_str(), stage.flaws);
        return 0;
    }
    config_apply(stage);
    config_document_set(std::move(loaded));
    return 1;
}

int config_load(int flag, const std::string& path) {
    if (config_path_is_url(path)) return config_url_load(path, flag);
    std::unique_ptr<TiXmlDocument> loaded = config_file_parse(path);
    if (!loaded) return 0;
    if (!config_root(loaded.get())) {
        putlog(LOG_ERROR, "unable to load configuration file %s: no root element \"%s\"", path.c_str(), CONFIG_ROOT);
        return 0;
    }
    if (!config_document_load(std::move(loaded), flag, path)) return 0;
    if (!slave) documentsynctime = time(nullptr);
    return 1;
}

void config_xml_build() {
    if (!document) config_document_set(config_document_empty());
    for (const auto& entry : Section::map) entry.second->save(document.get());
}

bool config_save(const std::string& path, std::string* why) {
    if (path.empty()) {
        if (why) *why = "no file name";
        return false;
    }
    std::string reason;
    bool written;
    {
        std::lock_guard<std::mutex> guard(documentlock);
        config_xml_build();
        written = config_document_write(*document, path, &reason);
    }
    if (!written) putlog(LOG_ERROR, "unable to save configuration file %s: %s", path.c_str(), reason.c_str());
    if (why) *why = reason;
    return written;
}
