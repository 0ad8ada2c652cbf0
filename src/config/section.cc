// Section base: construction from the section-description file, the section
// lock, the registry, and the checked load and the save of a section.
#include "section.h"
#include "fatal.h"
#include "log.h"
#include "poll_within.h"
#include "xml.h"
#include <mutex>
#include <shared_mutex>
#include <strings.h>

// Builds each section from the description document in sectionxml, which must be set before the
// first section is constructed, and guards the section's fields and entries with one of three lock
// arrangements. The constructor reads options, templates and subsections, and layout_check then
// holds the result against the tables the code was written for and adds their bounds. Loading runs
// in two stages: load_check fills a SectionLoad without touching the section, and load_apply moves
// it in under the write lock. Saving goes the other way, from fields and entries to an XML
// element. A faulty description is treated as fatal, while a faulty document leaves the section as
// it was.
TiXmlDocument* sectionxml = nullptr;
// Holds plain pointers and owns nothing: the constructor enters a section and the destructor takes
// it out. No lock guards the map here.
std::map<std::string, Section*> Section::map;

namespace {

// Code after a use dereferences the pointers it checked, so it relies on control not coming back
// from a failed condition.
#define DESCRIPTION_REQUIRE(cond, section, what)                                             \
    do {                                                                                     \
        if (!(cond)) {                                                                       \
            putlog(LOG_ERROR, "section description: section %s: %s", (section), (what));    \
            FATAL_ASSERT_MSG("Section");                                                     \
        }                                                                                    \
    } while (0)

// Letter case is ignored, but "yes" and "1" count as false.
bool text_is_true(const std::string& text) { return strcasecmp(text.c_str(), "true") == 0; }

// An optional "enabled" element: absent enables, present must carry text.
bool description_enabled(const TiXmlElement* parent, const char* section) {
    std::string text;
    XmlTextState state = xml_child_text(parent, "enabled", &text);
    DESCRIPTION_REQUIRE(state != XML_EMPTY, section, "empty enabled");
    return state == XML_MISSING || text_is_true(text);
}

// The outer elements are the sets and their children the options, each keyed by its element name.
// A null select gives no sets.
OptionSets description_option_sets(const TiXmlElement* select, const char* section) {
    OptionSets sets;
    if (!select) return sets;
    for (const TiXmlElement* set = select->FirstChildElement(); set; set = set->NextSiblingElement()) {
        StringSelectVector options;
        for (const TiXmlElement* option = set->FirstChildElement(); option; option = option->NextSiblingElement()) {
            // The element name serves as the option's value and is also the label it starts with
            // before any comment is read.
            std::string value = option->Value(), label = value, desc, selected;
            DESCRIPTION_REQUIRE(xml_child_text(option, "comment", &label) != XML_EMPTY, section,
                                "option with an empty comment");
            XmlTextState selected_state = xml_child_text(option, "value", &selected);
            DESCRIPTION_REQUIRE(selected_state != XML_EMPTY, section, "option with an empty value");
            xml_child_text(option, "desc", &desc);
            // An option is preselected just when its value element reads "true"; a missing one
            // leaves it unselected.
            options.emplace_back(value, label, desc, selected_state == XML_TEXT && text_is_true(selected));
        }
        sets[set->Value()] = options;  // a set declared twice keeps the later one
    }
    return sets;
}

}  // namespace

// The kind picks the lock for the section's lifetime. Kind 0 uses rwlock alone; kind 1 uses the
// mutex for readers and writers alike; kind 2 lets readers share the gate while a writer takes the
// mutex and then the gate. Condition waits need the mutex and so kind 1 or 2.
Section::Section(const std::string& section_name, int kind)
    : lock_kind(kind), enabled(true), name(section_name) {
    // A second section of the same name takes over the slot, and the first can then no longer be
    // found by name.
    map[name] = this;
    if (lock_kind != 0) {
        // Adaptive: the sections that use the mutex hold it for a few
        // lookups at a time, so a contender spins briefly rather than
        // sleeping in the kernel and being woken again.
        pthread_mutexattr_t attributes;
        pthread_mutexattr_init(&attributes);
        pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_ADAPTIVE_NP);
        pthread_mutex_init(&mutex, &attributes);
        pthread_mutexattr_destroy(&attributes);
    }
    if (lock_kind == 2) {
        pthread_rwlockattr_t gate_attributes;
        pthread_rwlockattr_init(&gate_attributes);
        // A waiting writer holds back new readers, so a steady stream of them cannot starve it.
        // The price is that a thread must not take the read lock again while holding it: with a
        // writer waiting in between, both would block for good.
        pthread_rwlockattr_setkind_np(&gate_attributes, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
        pthread_rwlock_init(&gate, &gate_attributes);
        pthread_rwlockattr_destroy(&gate_attributes);
    }
    putlog(LOG_DEBUG, "Validating Section: %s", name.c_str());

    const char* label = name.c_str();
    const TiXmlElement* root = sectionxml ? sectionxml->FirstChildElement("section") : nullptr;
    DESCRIPTION_REQUIRE(root != nullptr, label, "no section description");
    const TiXmlElement* own = root->FirstChildElement(label);
    DESCRIPTION_REQUIRE(own != nullptr, label, "not described");
    DESCRIPTION_REQUIRE(xml_child_text(own, "comment", &comment) == XML_TEXT, label, "no comment");
    DESCRIPTION_REQUIRE(xml_child_text(own, "desc", &desc) == XML_TEXT, label, "no desc");
    enabled = description_enabled(own, label);

    OptionSets sets = description_option_sets(own->FirstChildElement("select"), label);
    const TiXmlElement* global = own->FirstChildElement("global");
    DESCRIPTION_REQUIRE(global != nullptr, label, "no global");
    try {
        fields.parse(global, sets);
        // Templates are collected before the subsections because those refer to them by name. The
        // map lives just for this construction.
        std::map<std::string, FieldVector> templates;
        if (const TiXmlElement* list = own->FirstChildElement("template"))
            for (const TiXmlElement* t = list->FirstChildElement(); t; t = t->NextSiblingElement())
                templates[t->Value()] = FieldVector(t, sets);
        if (const TiXmlElement* list = own->FirstChildElement("subsection")) {
            for (const TiXmlElement* s = list->FirstChildElement(); s; s = s->NextSiblingElement()) {
                std::string sub_comment, template_name, sub_desc;
                DESCRIPTION_REQUIRE(xml_child_text(s, "comment", &sub_comment) == XML_TEXT, label,
                                    "subsection without comment");
                DESCRIPTION_REQUIRE(xml_child_text(s, "template", &template_name) == XML_TEXT, label,
                                    "subsection without template");
                DESCRIPTION_REQUIRE(xml_child_text(s, "desc", &sub_desc) == XML_TEXT, label,
                                    "subsection without desc");
                bool sub_enabled = description_enabled(s, label);
                auto found = templates.find(template_name);
                // Each subsection gets its own copy of the template's fields, so two that name the
                // same template do not share values. An unknown template name gives an empty field
                // list, which layout_check rejects if its table expects fields.
                subsections.emplace_back(sub_enabled, name, s->Value(), sub_comment, sub_desc,
                                         found == templates.end() ? FieldVector() : found->second);
            }
        }
    } catch (const ConfigError&) {
        // A default that does not convert: the description is at fault and
        // start-up must not go on.
        DESCRIPTION_REQUIRE(false, label, "a default value does not convert");
    }
}

Section::~Section() {
    auto registered = map.find(name);
    // The slot may belong to a later section of the same name, which must stay registered when
    // this one goes.
    if (registered != map.end() && registered->second == this) map.erase(registered);
    if (lock_kind != 0) pthread_mutex_destroy(&mutex);
    if (lock_kind == 2) pthread_rwlock_destroy(&gate);
}

// Readers of kind 1 exclude one another too. Readers of kind 2 do not touch the mutex, so a writer
// that waits on a condition with the gate open does not stop them.
int Section::read_lock() {
    if (lock_kind == 1) return pthread_mutex_lock(&mutex);
    if (lock_kind == 2) return pthread_rwlock_rdlock(&gate);
    rwlock.lock_shared();
    return 0;
}

// The caller must hold the mutex, which keeps writers from competing for the gate.
void Section::gate_close() {
    pthread_rwlock_wrlock(&gate);
    // Relaxed order is enough: unlock just asks whether the stored id is the calling thread's own,
    // and a thread sees its own stores in order.
    gate_writer.store(pthread_self(), std::memory_order_relaxed);
}

void Section::gate_open() {
    // Without this reset, the same thread coming back later as a reader would be taken for the
    // writer in unlock and would release a mutex it does not hold.
    gate_writer.store(pthread_t{}, std::memory_order_relaxed);
    pthread_rwlock_unlock(&gate);
}

int Section::write_lock() {
    if (lock_kind == 0) {
        rwlock.lock();
        return 0;
    }
    // The mutex comes before the gate on every path that takes both; the reverse order somewhere
    // could deadlock two writers.
    int result = pthread_mutex_lock(&mutex);
    if (lock_kind == 2 && result == 0) gate_close();
    return result;
}

// On false nothing stays held. The full bound is given to each of the two locks, so with kind 2
// and a bound of 100 ms the call may wait about 200 ms.
bool Section::write_lock_within(long bound_ms) {
    FATAL_ASSERT(lock_kind != 0, "write_lock_within");
    if (!poll_within(bound_ms, [this] { return pthread_mutex_trylock(&mutex) == 0; })) return false;
    if (lock_kind == 1 || poll_within(bound_ms, [this] { return pthread_rwlock_trywrlock(&gate) == 0; })) {
        // Recorded here as gate_close does it, since unlock would otherwise treat this writer as a
        // reader and leave the mutex locked.
        if (lock_kind == 2) gate_writer.store(pthread_self(), std::memory_order_relaxed);
        return true;
    }
    // The mutex was won but the gate was not, so it is given back before reporting failure.
    pthread_mutex_unlock(&mutex);
    return false;
}

// One unlock for readers and the writer alike: the lock knows its writer.
int Section::unlock() {
    if (lock_kind == 1) return pthread_mutex_unlock(&mutex);
    if (lock_kind == 0) {
        if (rwlock.written_by_me()) rwlock.unlock();
        else rwlock.unlock_shared();
        return 0;
    }
    // For kind 2 a thread other than the recorded writer must be a reader, which holds just the
    // gate. The writer releases gate and mutex, in the reverse of the order it took them.
    if (!pthread_equal(gate_writer.load(std::memory_order_relaxed), pthread_self()))
        return pthread_rwlock_unlock(&gate);
    gate_open();
    return pthread_mutex_unlock(&mutex);
}

// Takes the full write lock, the gate included for kind 2, so unlock is its counterpart.
int Section::mutex_lock() {
    FATAL_ASSERT(lock_kind != 0, "mutex_lock");
    return write_lock();
}

// The gate opens while the writer waits: the mutex alone goes with the
// condition, and the readers it would stop do not wait for the signal.
int Section::cond_wait(pthread_cond_t* cond) {
    FATAL_ASSERT(lock_kind != 0, "cond_wait");
    if (lock_kind == 2) gate_open();
    int result = pthread_cond_wait(cond, &mutex);
    // The gate is closed again whatever the wait returned, because the caller still owes an unlock
    // that expects both locks. Readers may have run meanwhile and other writers may have changed
    // the section, so the caller must test its condition again.
    if (lock_kind == 2) gate_close();
    return result;
}

// Needs the write lock held, as cond_wait does. After a timeout the mutex is held again and the
// gate still has to be won from its readers, so the return can come later than the deadline.
int Section::cond_timedwait(pthread_cond_t* cond, const struct timespec* deadline) {
    FATAL_ASSERT(lock_kind != 0, "cond_timedwait");
    if (lock_kind == 2) gate_open();
    int result = pthread_cond_timedwait(cond, &mutex, deadline);
    if (lock_kind == 2) gate_close();
    return result;
}

namespace {
// Takes the section's lock itself, so the calling thread must not hold it already. The value is
// copied out before the guard lets go.
template <typename T>
T section_word_read(Section* section, const T* p) {
    std::shared_lock<Section> guard(*section);
    return *p;
}
}  // namespace

int Section::atomic_read(const int* p) { return section_word_read(this, p); }
unsigned Section::atomic_read(const unsigned* p) { return section_word_read(this, p); }
long Section::atomic_read(const long* p) { return section_word_read(this, p); }
unsigned long Section::atomic_read(const unsigned long* p) { return section_word_read(this, p); }

// Returns a copy made while the guard is held, so the caller can use it after a writer has moved
// on.
std::string Section::name_get() {
    std::shared_lock<Section> guard(*this);
    return name;
}

std::string Section::comment_get() {
    std::shared_lock<Section> guard(*this);
    return comment;
}

bool Section::is_enabled() {
    std::shared_lock<Section> guard(*this);
    return enabled;
}

// Takes no lock: the pointer leads into the section, and the caller has to keep the section locked
// or unchanging while using it. An unknown name gives null.
Subsection* Section::subsection_get(const std::string& element_name) {
    for (Subsection& subsection : subsections)
        if (subsection.element_name == element_name) return &subsection;
    return nullptr;
}

// Searches the subsections in order and returns the first entry with the id. Unlike subsection_get
// it throws when nothing matches, so the result can be dereferenced. It takes no lock either.
ItemList::iterator Section::item_iterator_get(int id) {
    for (Subsection& subsection : subsections)
        for (auto it = subsection.items.begin(); it != subsection.items.end(); ++it)
            if (it->id == id) return it;
    throw ConfigError();
}

Item& Section::item_get(int id) { return *item_iterator_get(id); }

// Leaves the section itself unchanged. Problems come out in two ways: a ConfigError ends the whole
// check, while lesser flaws are counted and reading goes on. One field returning a negative result
// and one entry reporting 2 make flaws 3.
SectionLoad Section::load_check(const TiXmlDocument* document, int clear) {
    XmlElement cursor(document, name);  // ConfigError: the document lacks the section
    SectionLoad staged;
    staged.section = this;
    staged.clear = clear != 0;
    {
        // Start from the values in force: an inactive field or an unknown
        // selection keeps what it holds.
        std::shared_lock<Section> guard(*this);
        staged.fields = fields;
    }
    for (Field& field : staged.fields) {
        try {
            if (field.load(cursor) < 0) staged.flaws++;
        } catch (const ConfigError&) {
            putlog(LOG_WARNING, "section %s not loaded: field %s lacks its element or has a bad \"active\" attribute",
                   name.c_str(), field.name.c_str());
            throw;
        }
    }
    // Slot i belongs to subsections[i]; load_apply pairs them by the same index.
    staged.entries.resize(subsections.size());
    for (size_t i = 0; i < subsections.size(); i++) {
        for (XmlElement entry(document, name, subsections[i].element_name); entry.full(); entry.next()) {
            Item item(subsections[i]);
            staged.flaws += item.load(entry);
            staged.entries[i].push_back(item);
        }
    }
    return staged;
}

// Does not look at the flaw count, so the caller decides whether a flawed load may go in, as load
// does.
void Section::load_apply(SectionLoad& staged) {
    std::unique_lock<Section> guard(*this);
    // Assigned one by one so that pointers into the fields stay valid.
    for (size_t k = 0; k < fields.size() && k < staged.fields.size(); k++) fields[k] = staged.fields[k];
    for (size_t i = 0; i < subsections.size() && i < staged.entries.size(); i++) {
        // With 3 entries held and 2 staged, clearing leaves 2; without it the staged ones are
        // appended and 5 remain.
        if (staged.clear) subsections[i].items.clear();
        // Splicing moves the list nodes without copying and empties the staged list, so applying
        // the same SectionLoad again would add no entries.
        subsections[i].items.splice(subsections[i].items.end(), staged.entries[i]);
    }
    // Runs with the write lock still held, so it sees fields and entries of the same load and must
    // not lock the section itself.
    update();
}

// Gives 1 when the document was applied and 0 when flaws kept the section as it was. A ConfigError
// from load_check passes through, also before any change.
int Section::load(const TiXmlDocument* document, int clear) {
    SectionLoad staged = load_check(document, clear);
    if (staged.flaws) return 0;
    load_apply(staged);
    return 1;
}

// The read lock is held throughout, so the saved fields and entries belong to one state. The
// document must already have its root element.
int Section::save(TiXmlDocument* document) {
    std::shared_lock<Section> guard(*this);
    TiXmlElement* root = const_cast<TiXmlElement*>(config_root(document));
    FATAL_ASSERT(root != nullptr, "save");
    TiXmlElement* element = root->FirstChildElement(name.c_str());
    if (!element) {
        TiXmlNode* added = root->LinkEndChild(new TiXmlElement(name.c_str()));
        FATAL_ASSERT(added != nullptr, "save");
        element = added->ToElement();
    }
    // Drops the children of an earlier save; otherwise the old fields and entries would stand
    // beside the new ones.
    element->Clear();
    fields.save(element);
    for (const Subsection& subsection : subsections) {
        for (const Item& item : subsection.items) {
            TiXmlElement* entry = new TiXmlElement(subsection.element_name.c_str());
            item.fields.save(entry);
            // The document owns the entry once it is linked, so it is not deleted here.
            FATAL_ASSERT(element->LinkEndChild(entry) != nullptr, "save");
        }
    }
    return 0;
}

namespace {

// Puts the table's bounds on a field; its description default must lie
// within them, that is convert as a loaded value would.
bool field_bounds_take(Field& field, const FieldBounds& bounds) {
    field.bounds = bounds;
    if (!bounds.set || !field.enabled) return true;
    // The trial conversion works on a copy, so the field keeps its description default as it was.
    Field loaded = field;
    try {
        field_convert(loaded);
    } catch (const ConfigError&) {
        return false;
    }
    return true;
}

}  // namespace

// Makes sure that code reaching fields by fixed position finds the name and type it expects. It
// must come before load_check, which copies the fields with their bounds and hands them back in
// load_apply. It takes no lock, so it belongs before other threads use the section.
void Section::layout_check(const FieldSpec* specs, size_t count) {
    DESCRIPTION_REQUIRE(fields.size() == count, name.c_str(), "global fields differ from the code's table");
    for (size_t k = 0; k < count; k++) {
        const FieldSpec& spec = specs[k];
        // The range tests come first because the later ones index with the position: with 5
        // fields, position 5 already fails at the second test.
        bool ok = spec.position >= 0 && (size_t)spec.position < fields.size() &&
                  fields[spec.position].name == spec.name && fields[spec.position].type == spec.type;
        if (!ok) putlog(LOG_ERROR, "section description: section %s: global field %d must be %s of type code %u",
                        name.c_str(), spec.position, spec.name, spec.type);
        DESCRIPTION_REQUIRE(ok, name.c_str(), "global field differs from the code's table");
        DESCRIPTION_REQUIRE(field_bounds_take(fields[spec.position], spec.bounds), name.c_str(),
                            "a default value lies outside the code's bounds");
    }
}

// The same check for one subsection's declared field list, not for entries already held. The
// subsection has to exist even if the table is empty.
void Section::layout_check(const std::string& element_name, const FieldSpec* specs, size_t count) {
    Subsection* subsection = subsection_get(element_name);
    if (!subsection) putlog(LOG_ERROR, "section description: section %s lacks subsection %s", name.c_str(),
                            element_name.c_str());
    DESCRIPTION_REQUIRE(subsection != nullptr, name.c_str(), "subsection missing");
    // A reference, so that the bounds land in the subsection itself rather than in a copy.
    FieldVector& declared = subsection->fields;
    DESCRIPTION_REQUIRE(declared.size() == count, name.c_str(), "entry fields differ from the code's table");
    for (size_t k = 0; k < count; k++) {
        const FieldSpec& spec = specs[k];
        bool ok = spec.position >= 0 && (size_t)spec.position < declared.size() &&
                  declared[spec.position].name == spec.name && declared[spec.position].type == spec.type;
        if (!ok) putlog(LOG_ERROR, "section description: section %s: field %d of %s must be %s of type code %u",
                        name.c_str(), spec.position, element_name.c_str(), spec.name, spec.type);
        DESCRIPTION_REQUIRE(ok, name.c_str(), "entry field differs from the code's table");
        DESCRIPTION_REQUIRE(field_bounds_take(declared[spec.position], spec.bounds), name.c_str(),
                            "a default value lies outside the code's bounds");
    }
}
