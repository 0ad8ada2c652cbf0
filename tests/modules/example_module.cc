// A module for the loader's tests: its entry builds one section from the
// module's own description and registers a processor and a hook. Built as
// MODULE_NAME; with MODULE_FAILS the entry registers all that and then
// answers 0, as a module that finds itself unusable does.
#include "hooks.h"
#include "processors.h"
#include "section.h"

#define ENTRY_OF(name) name##_load
#define ENTRY(name) ENTRY_OF(name)
#define TEXT_OF(name) #name
#define TEXT(name) TEXT_OF(name)

namespace {

class ModuleSection : public Section {
public:
    ModuleSection() : Section(TEXT(MODULE_NAME), 0) {}
    void update() override {}
};

// Would answer every request, so a lingering registration shows at once.
int module_block(CONNECTION_T*, Filebuf*) { return MODULE_FAILS; }
int module_hook(void*, void*) { return 0; }

}  // namespace

extern "C" char ENTRY(MODULE_NAME)() {
    new ModuleSection();
    processors.Add(module_block, reqcheck);
    hooks.Add(module_hook, configure);
    return MODULE_FAILS ? 0 : 1;
}
