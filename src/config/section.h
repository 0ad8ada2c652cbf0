// The base of every configuration section: its fields and subsections built
// from the section-description file, its one lock, the registry of sections
// by name, and loading and saving its values in the configuration document.
#ifndef QUORVANEL_SECTION_H
#define QUORVANEL_SECTION_H
#include "config_error.h"
#include "field.h"
#include "shard_lock.h"
#include "subsection.h"
#include <atomic>
#include <cstddef>
#include <map>
#include <pthread.h>
#include <string>
#include <vector>

class TiXmlDocument;
class Section;

// The section-description document that constructors read (a module's own
// while its entry builds its section).
extern TiXmlDocument* sectionxml;

// One field as a section's code reads it: position, tag, type and the values
// its meaning allows.
struct FieldSpec {
    int position;
    const char* name;
    unsigned type;
    FieldBounds bounds = {};  // beyond the type's own range
};

// A section's values read from a document and checked, not yet in force.
struct SectionLoad {
    Section* section = nullptr;
    bool clear = false;             // replace the entries rather than append
    int flaws = 0;                  // values that did not convert
    FieldVector fields;             // the global fields as they will be
    std::vector<ItemList> entries;  // per subsection, the entries read
};

class Section {
public:
    ShardLock rwlock;       // the lock when lock_kind is 0
    pthread_mutex_t mutex;  // the lock when lock_kind is 1; the writers' lock when it is 2
    // 1: one mutex, shared with the subclass's condition variables. 2: the
    // same mutex for writers, who also close the read gate, so that readers
    // of data only writers change pass without the mutex.
    int lock_kind;
    // The read gate of lock kind 2 and the thread that holds it closed. A
    // plain read/write lock that prefers writers: its writers come often
    // (every change to the data), so each must get in at once, sleeping
    // rather than polling while the readers in it leave.
    pthread_rwlock_t gate;
    std::atomic<pthread_t> gate_writer{};
    bool enabled;
    std::string name;
    std::string comment;
    std::string desc;
    // Filled by the constructor and never resized afterwards: subclasses keep
    // pointers to field values. Guarded by the section lock, as is everything
    // the subclass builds from them.
    FieldVector fields;
    std::vector<Subsection> subsections;

    // Every section by name, walked in name order. Written only at start-up.
    static std::map<std::string, Section*> map;

    Section(const std::string& name, int lock_kind);
    // Rebuilds the subclass's runtime tables from the field values; always
    // called with the write lock held.
    virtual void update() = 0;
    virtual ~Section();
    Section(const Section&) = delete;
    Section& operator=(const Section&) = delete;

    int read_lock();
    int write_lock();
    // write_lock, given up after `bound_ms` (a holder that crashed or
    // asserted); for the mutex kinds. True when taken.
    bool write_lock_within(long bound_ms);
    int unlock();
    int mutex_lock();
    int cond_wait(pthread_cond_t* cond);
    int cond_timedwait(pthread_cond_t* cond, const struct timespec* deadline);
    // One word read under the lock.
    int atomic_read(const int* p);
    unsigned atomic_read(const unsigned* p);
    long atomic_read(const long* p);
    unsigned long atomic_read(const unsigned long* p);

    // For std::unique_lock<Section> (write) and std::shared_lock<Section> (read).
    void lock() { write_lock(); }
    void lock_shared() { read_lock(); }
    void unlock_shared() { unlock(); }

    std::string name_get();
    std::string comment_get();
    bool is_enabled();
    Subsection* subsection_get(const std::string& element_name);
    // The entry with that id; ConfigError when there is none.
    ItemList::iterator item_iterator_get(int id);
    Item& item_get(int id);

    // Reads and checks the section's values from `document` without changing
    // the section. A section missing from the document, a switchable global
    // field without its element or with a bad "active" attribute throw
    // ConfigError.
    SectionLoad load_check(const TiXmlDocument* document, int clear);
    // Puts checked values in force under the write lock and runs update().
    void load_apply(SectionLoad& staged);
    // Both in one: 1 when loaded, 0 when a value did not convert and nothing
    // changed. The ConfigError of load_check passes out.
    int load(const TiXmlDocument* document, int clear);
    // Rewrites the section's element of `document` from the current values.
    int save(TiXmlDocument* document);

protected:
    // Kind 2: the writer, holding the mutex, closes the gate to readers.
    void gate_close();
    void gate_open();
    // Checks that the description declares exactly the fields the subclass
    // reads, at the positions and with the types it reads them: the
    // subclass's table and the description must agree, or start-up stops.
    // Puts the table's bounds on the fields (the entry template's, for an
    // element name), which every entry copies.
    void layout_check(const FieldSpec* specs, size_t count);
    void layout_check(const std::string& element_name, const FieldSpec* specs, size_t count);
    template <size_t N>
    void layout_check(const FieldSpec (&specs)[N]) { layout_check(specs, N); }
    template <size_t N>
    void layout_check(const std::string& element_name, const FieldSpec (&specs)[N]) {
        layout_check(element_name, specs, N);
    }
};

#endif
