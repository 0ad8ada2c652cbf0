// The cache tests' fixture: a CacheSection over a temporary store directory,
// a connection whose client end the test reads, and helpers that write the
// configuration entries and objects the cases need.
#ifndef QUORVANEL_TEST_CACHE_FIXTURE_H
#define QUORVANEL_TEST_CACHE_FIXTURE_H
#include "shipped_description.h"
#include "cache.h"
#include "connection.h"
#include "connection_link.h"
#include "filebuf.h"
#include "hash.h"
#include "misc.h"
#include "settings.h"
#include "xml.h"
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>

// Each test file gets its own copy, as when these lived in one file.
namespace {

// The directory goes into the XML unescaped, so it must hold no markup characters; the mkdtemp
// path that SetUp makes has none.
inline std::string store_entry(const std::string& directory, int md5 = 0) {
    return "<store><enabled>1</enabled><comment/><profiles/><directory>" + directory +
           "</directory><size>1G</size><cleanamount>10M</cleanamount><md5>" + std::to_string(md5) + "</md5></store>";
}

inline std::string refresh_entry(int cache, unsigned maxage, unsigned defaultage, const std::string& profiles = "") {
    return "<refresh><enabled>1</enabled><comment/><profiles>" + profiles + "</profiles><cache>" +
           std::to_string(cache) + "</cache><minmod>0</minmod><maxage>" + std::to_string(maxage) +
           "</maxage><defaultage>" + std::to_string(defaultage) + "</defaultage><lmfactor>10</lmfactor></refresh>";
}

// extra must be whole header lines, each ending in its own CRLF, since it sits between the
// Content-Length line and the blank line that ends the header.
inline std::string response(size_t body_length, const std::string& extra = "") {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body_length) + "\r\n" + extra + "\r\n";
}

// Byte i is seed + i % 23, so the default seed runs 'a' to 'w' and starts again at index 23. Data
// shifted by 4096 bytes still shows, because 4096 % 23 is 2.
inline std::string pattern(size_t length, char seed = 'a') {
    std::string text(length, ' ');
    for (size_t i = 0; i < length; i++) text[i] = char(seed + i % 23);
    return text;
}

// A file that cannot be opened gives an empty string, the same as an empty file.
inline std::string file_contents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

class CacheTest : public ::testing::Test {
protected:
    std::unique_ptr<CacheSection> cache;
    std::unique_ptr<ConnectionLink> link;
    std::string directory;
    // Taken when the fixture is constructed, before a test can replace the calls; TearDown puts
    // them back.
    CacheMapCalls saved_calls = cache_map_calls;

    void SetUp() override {
        shipped_description();
        gmtoffset = 0;
        // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
        // pointer to a literal.
        char templ[] = "/tmp/cache_test.XXXXXX";
        ASSERT_NE(mkdtemp(templ), nullptr);
        directory = templ;
        cache = std::make_unique<CacheSection>();
        link = std::make_unique<ConnectionLink>(false);
    }
    void TearDown() override {
        cache_map_calls = saved_calls;
        // The section goes before its directory is removed, and after the saved calls are back in
        // place.
        cache.reset();
        std::string command = "rm -rf '" + directory + "'";
        ASSERT_EQ(system(command.c_str()), 0);
    }
    void load(const std::string& entries, const std::string& globals = "") {
        std::string text = "<quorvanel><cache>" + globals +
                           "<enabled>1</enabled><violations>0</violations><memorysize>64M</memorysize>"
                           "<memoryextra>1M</memoryextra><minsize>0</minsize><maxsize>0</maxsize>"
                           "<prefetchwindow>60</prefetchwindow><icpport>0</icpport><icptimeout>2</icptimeout>"
                           "<storeselection>0</storeselection><journallimit>0</journallimit>"
                           "<cleaninterval>0</cleaninterval>" +
                           entries + "</cache></quorvanel>";
        TiXmlDocument doc;
        doc.Parse(text.c_str());
        ASSERT_FALSE(doc.Error()) << doc.ErrorDesc();
        // A failed ASSERT returns from this helper only; the calling test goes on.
        ASSERT_EQ(cache->load(&doc, 1), 1);
    }
    CACHEMAP* create(const std::string& url, const std::string& header, int flags = CACHE_WRITING) {
        return cache->cache_open(link->connection, url.c_str(), header.c_str(), flags);
    }
    // A whole object written and finished; true when it was stored.
    bool store(const std::string& url, const std::string& body, const std::string& extra = "") {
        CACHEMAP* object = create(url, response(body.size(), extra));
        if (!object) return false;
        // An empty body needs no add and counts as kept. The close below runs after a failed add
        // too and is told the outcome.
        bool kept = body.empty() || cache->add(object, body.data(), (unsigned)body.size()) == 0;
        cache->cache_close(object, kept);
        return kept;
    }
    std::string body_of(CACHEMAP* object) {
        std::unique_ptr<Filebuf> body(cache->read_filebuf(object));
        return body ? std::string(body->data ? body->data : "", body->size) : "<none>";
    }
    std::string path_of(const std::string& url) {
        char digest[33];
        md5_string(url.c_str(), digest);
        char path[1024];
        // Two hex digits of the URL's hash name the subdirectory, so key 10 gives "0a"; the file
        // is named by the 32-digit MD5 text.
        snprintf(path, sizeof path, "%s/%.2x/%s", directory.c_str(), hash_key(256, url.c_str()), digest);
        return path;
    }
    // The counters agree with the objects flagged CACHE_MEM.
    void expect_counters_exact() {
        // Recounts from the index itself, adding size and not mapped, which may be larger. It
        // takes no lock of its own.
        uint32_t bytes = 0, objects = 0;
        for (uint32_t chain = 0; chain < cache->index_size; chain++)
            for (auto* node = cache->index[chain]; node; node = node->next)
                if (node->object->flags & CACHE_MEM) {
                    bytes += node->object->size;
                    objects++;
                    EXPECT_NE(node->object->map, nullptr);
                    EXPECT_GE(node->object->mapped, node->object->size);
                }
        EXPECT_EQ(cache->mem_bytes, bytes);
        EXPECT_EQ(cache->mem_objects, objects);
    }
    // The lock lasts as long as the returned object, so the caller must keep it in a variable.
    std::unique_lock<Section> locked() { return std::unique_lock<Section>(*cache); }
};

}  // namespace

#endif
