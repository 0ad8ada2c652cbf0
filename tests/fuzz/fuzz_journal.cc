// Fuzz target: a store journal as a crash, a full disk or a hand edit may
// leave it, read back into the cache index, which must stay consistent with
// the store's counters whatever the lines hold.
#include "cache.h"
#include "section.h"
#include "settings.h"
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <tinyxml.h>

namespace {

void require(bool condition) {
    if (!condition) abort();
}

struct Setup {
    CacheSection* cache;
    std::string directory;
};

// The lambda runs on the first call only; later inputs reuse the same cache section and directory,
// so each run has to replace the journal and empty the unlink list itself.
Setup& setup() {
    static Setup made = [] {
        // Static because sectionxml keeps pointing at it after the lambda returns.
        static TiXmlDocument description;
        require(description.LoadFile(SOURCE_DIR "/conf/section.xml"));
        sectionxml = &description;
        gmtoffset = 0;
        // mkdtemp writes the chosen name over the X's, so this must be a writable array.
        char templ[] = "/tmp/fuzz_journal.XXXXXX";
        require(mkdtemp(templ) != nullptr);
        Setup s{new CacheSection(), templ};
        // An atexit handler cannot capture, so the command lives in a static. It is built before
        // the handler is registered and is therefore destroyed only after the handler has run.
        static std::string removal = "rm -rf '" + s.directory + "'";
        atexit([] {
            if (system(removal.c_str()) != 0) { /* a temporary directory left behind */ }
        });
        std::string text =
            "<quorvanel><cache><enabled>1</enabled><violations>0</violations><memorysize>64M</memorysize>"
            "<memoryextra>1M</memoryextra><minsize>0</minsize><maxsize>0</maxsize><prefetchwindow>60</prefetchwindow>"
            "<icpport>0</icpport><icptimeout>2</icptimeout><storeselection>0</storeselection>"
            "<journallimit>0</journallimit><cleaninterval>0</cleaninterval>"
            "<store><enabled>1</enabled><comment/><profiles/><directory>" +
            s.directory +
            "</directory><size>1G</size><cleanamount>10M</cleanamount><md5>1</md5></store>"
            "<refresh><enabled>1</enabled><comment/><profiles/><cache>1</cache><minmod>0</minmod>"
            "<maxage>60</maxage><defaultage>60</defaultage><lmfactor>10</lmfactor></refresh></cache></quorvanel>";
        TiXmlDocument doc;
        doc.Parse(text.c_str());
        require(!doc.Error() && s.cache->load(&doc, 1) == 1);
        return s;
    }();
    return made;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Setup& s = setup();
    std::string path = s.directory + "/journal";
    FILE* file = fopen(path.c_str(), "wb");
    require(file != nullptr);
    if (size) fwrite(data, 1, size, file);
    fclose(file);
    remove((s.directory + "/journal.new").c_str());

    CacheSection* cache = s.cache;
    // Held to the end of the run, so that the update, the walk over the index and the counter
    // comparison see one state.
    std::unique_lock<Section> guard(*cache);
    cache->update();
    Store& store = cache->stores.front();
    int entries = 0;
    uint64_t bytes = 0;
    for (uint32_t chain = 0; chain < cache->index_size; chain++) {
        for (CacheSection::IndexNode* node = cache->index[chain]; node; node = node->next) {
            const CACHEMAP* object = node->object;
            require(object->url && object->url[0]);
            require(strlen(object->md5) <= 32);
            require(object->map == nullptr && !(object->flags & (CACHE_MEM | CACHE_CONDITION)));
            if (object->store != &store) continue;
            // The mask picks four flags and the result must be CACHE_DISK alone, with the writing,
            // invalid and discard flags clear.
            require((object->flags & (CACHE_WRITING | CACHE_INVALID | CACHE_DISK | CACHE_DISCARD)) == CACHE_DISK);
            entries++;
            bytes += object->size;
        }
    }
    // Both totals are rebuilt from the index, so an object counted twice, or dropped without
    // adjusting the counters, shows here.
    require(entries == store.entries && bytes == store.bytes_used);
    // The list has a mutex of its own beside the section lock. List and count are cleared together
    // so that they agree and nothing queued carries over to the next input.
    pthread_mutex_lock(&cache->unlink_mutex);
    cache->unlink_list.clear();
    cache->unlink_count = 0;
    pthread_mutex_unlock(&cache->unlink_mutex);
    return 0;
}
