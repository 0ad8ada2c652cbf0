// The module loader's choice of files and its failures before any module
// code runs (loading real modules is tried end to end, where the daemon
// exports its names to them).
#include "log_capture.h"
#include "modules.h"
#include "settings.h"
#include <gtest/gtest.h>
#include <string>

namespace {

TEST(Modules, NameOfADirectoryEntry) {
    const struct {
        const char* entry;
        const char* name;
    } cases[] = {
        {"libexample.so", "example"}, {"example.so", "example"}, {"libexample.so.1", ""},
        {"example.sox", ""},          {"example.xml", ""},       {"example", ""},
        {"lib.so", ""},               {"liblib.so", "lib"},      {"my.module.so", "my.module"},
    };
    for (const auto& c : cases) EXPECT_EQ(module_name_of(c.entry), c.name) << c.entry;
}

TEST(Modules, UnreadableDirectoryAndMissingLibraryAreLoggedAndSkipped) {
    LogCapture log;
    std::string saved = moduledir;
    setting_set(moduledir, sizeof moduledir, "/nonexistent/modules/");
    modules_load();
    setting_set(moduledir, sizeof moduledir, saved.c_str());
    EXPECT_TRUE(log.has("cannot read module directory /nonexistent/modules/")) << log.all();

    std::string name = "absent", library = "/nonexistent/libabsent.so", description = "/nonexistent/absent.xml";
    EXPECT_EQ(module_load(&name[0], &library[0], &description[0]), 0);
    EXPECT_TRUE(log.has("failed to load /nonexistent/libabsent.so")) << log.all();
}

}  // namespace
