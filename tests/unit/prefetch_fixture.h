// The prefetch section under test: a section of its own installed as the
// global one, configured from rule texts, and the queue read back as URLs.
#ifndef QUORVANEL_TEST_PREFETCH_FIXTURE_H
#define QUORVANEL_TEST_PREFETCH_FIXTURE_H
#include "prefetch.h"
#include "shipped_description.h"
#include "url.h"
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <utility>
#include <vector>

using UrlPtr = std::unique_ptr<URL, decltype(&url_free)>;

// The parsed URL belongs to the returned pointer, which hands it to url_free when it goes out of
// scope.
inline UrlPtr url(const std::string& text) { return UrlPtr(url_parse(text.c_str()), url_free); }

inline std::string text_of(const URL* u) {
    if (!u) return "(none)";
    // The text is copied before it is freed. A null result becomes an empty string, which stays
    // distinct from the "(none)" of a null URL.
    char* text = url_create(u);
    std::string out = text ? text : "";
    free(text);
    return out;
}

inline std::string rule_xml(const std::string& tag, const std::string& attribute, const std::string& more = "") {
    std::string fields = "<comment>r</comment><tag>" + tag + "</tag><attribute>" + attribute + "</attribute>";
    const std::pair<const char*, const char*> defaults[] = {
        {"enabled", "1"}, {"profiles", ""}, {"url_pattern", ""}, {"size_cap", "0"}, {"max_depth", "0"}};
    // A default is added only if `more` has no opening tag of that name, so the field appears
    // once: "<max_depth>2</max_depth>" in `more` keeps the default 0 out.
    for (const auto& field : defaults)
        if (more.find(std::string("<") + field.first + ">") == std::string::npos)
            fields += std::string("<") + field.first + ">" + field.second + "</" + field.first + ">";
    return "<rule>" + fields + more + "</rule>";
}

class Prefetching : public ::testing::Test {
protected:
    std::unique_ptr<PrefetchSection> section;
    PrefetchSection* saved = nullptr;

    void SetUp() override {
        shipped_description();
        section = std::make_unique<PrefetchSection>();
        saved = prefetch_section;
        prefetch_section = section.get();
    }
    void TearDown() override {
        // The old global goes back before the section is destroyed, so that the pointer never
        // refers to a section that is gone.
        prefetch_section = saved;
        section.reset();
        sectionxml = nullptr;
    }
    void configure(const std::string& rules, int queuesize = 100, int hostlimit = 0, int enabled = 1) {
        auto config = document_from("<quorvanel><prefetch><enabled>" + std::to_string(enabled) +
                                    "</enabled><threads>0</threads><queuesize>" + std::to_string(queuesize) +
                                    "</queuesize><hostlimit>" + std::to_string(hostlimit) + "</hostlimit>" + rules +
                                    "</prefetch></quorvanel>");
        ASSERT_EQ(section->load(config.get(), 1), 1);
    }
    std::vector<std::string> queued() {
        std::vector<std::string> out;
        // Walks the links from the head and removes nothing, so a test can look at the queue
        // repeatedly.
        for (PREFETCH_QUEUE* node = section->queue; node; node = node->next) out.push_back(text_of(node->url));
        return out;
    }
    void add(const std::string& text, int depth = 1) {
        // The raw pointer from url_parse is passed on and not freed here, unlike the one `url`
        // returns.
        section->queue_add(url_parse(text.c_str()), nullptr, -1, depth, PrefetchRequester());
    }
};

#endif
