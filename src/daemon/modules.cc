// The module loader. A module runs its entry with its own section
// description in force; should anything fail, the registries are put back
// as they were before the library is unloaded, so no registration outlives
// the code it points to.
#include "modules.h"
#include "hooks.h"
#include "log.h"
#include "processors.h"
#include "section.h"
#include "settings.h"
#include "xml_read.h"
#include <cstring>
#include <dirent.h>
#include <dlfcn.h>
#include <memory>
#include <set>
#include <sys/stat.h>
#include <tinyxml.h>

namespace {

const unsigned MODULE_FAILING = LOG_ERROR | LOG_MODULE;
const size_t MODULE_PATH_MAX = 254;

// Names of the modules loaded so far: a second library of the same name
// would register everything twice.
std::set<std::string> loaded_modules;

// What the registries held before a module's library was opened.
struct RegistrySnapshot {
    std::map<std::string, Section*> sections = Section::map;
    size_t processor_count = processors.Count();
    size_t protocol_count = protocols.Count();
    size_t hook_count = hooks.Count();

    void restore() const {
        Section::map = sections;
        processors.Truncate(processor_count);
        protocols.Truncate(protocol_count);
        hooks.Truncate(hook_count);
    }
};

// Puts the registries back, then unloads the library.
void module_unload(void* handle, const RegistrySnapshot& before) {
    before.restore();
    dlclose(handle);
}

// Makes the module's description the one section constructors read, for as
// long as the entry runs.
class SectionXmlSwap {
public:
    explicit SectionXmlSwap(TiXmlDocument* own) : saved(sectionxml) { sectionxml = own; }
    ~SectionXmlSwap() { sectionxml = saved; }
    SectionXmlSwap(const SectionXmlSwap&) = delete;
    SectionXmlSwap& operator=(const SectionXmlSwap&) = delete;

private:
    TiXmlDocument* saved;
};

// The first section the description declares that is registered already
// (a built-in one, or another module's), or empty.
std::string section_taken(const TiXmlDocument& description) {
    const TiXmlElement* root = description.FirstChildElement("section");
    if (!root) return "";
    for (const TiXmlElement* own = root->FirstChildElement(); own; own = own->NextSiblingElement())
        if (Section::map.count(own->Value())) return own->Value();
    return "";
}

struct DirClose {
    void operator()(DIR* dir) const { closedir(dir); }
};

std::string cut(const std::string& text) { return text.substr(0, MODULE_PATH_MAX); }

bool regular_file(const std::string& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

}  // namespace

std::string module_name_of(const std::string& entry) {
    std::string::size_type dot = entry.rfind('.');
    if (dot == std::string::npos || entry.compare(dot, std::string::npos, ".so") != 0) return "";
    std::string name = entry.substr(0, dot);
    if (name.compare(0, 3, "lib") == 0) name.erase(0, 3);
    return name;
}

int module_load(char* name, char* library, char* description) {
    if (loaded_modules.count(name)) {
        putlog(MODULE_FAILING, "module %s refused: a module of that name is loaded already (%s)", name, library);
        return 0;
    }
    RegistrySnapshot before;
    void* handle = dlopen(library, RTLD_LAZY | RTLD_GLOBAL);
    if (!handle) {
        const char* error = dlerror();
        putlog(MODULE_FAILING, "%s failed to load %s", error ? error : "", library);
        return 0;
    }
    std::string symbol = cut(std::string(name) + "_load");
    auto entry = reinterpret_cast<char (*)()>(dlsym(handle, symbol.c_str()));
    if (!entry) {
        const char* error = dlerror();
        putlog(MODULE_FAILING, "%s loading %s ", error ? error : "", library);
        module_unload(handle, before);
        return 0;
    }
    auto own = std::make_unique<TiXmlDocument>();
    std::string error;
    if (!xml_load(own.get(), description, &error)) {
        putlog(MODULE_FAILING, "Error: %s when parsing %s", error.c_str(), description);
        module_unload(handle, before);
        return 0;
    }
    std::string taken = section_taken(*own);
    if (!taken.empty()) {
        putlog(MODULE_FAILING, "module %s refused: section %s is registered already", name, taken.c_str());
        module_unload(handle, before);
        return 0;
    }
    char result;
    {
        SectionXmlSwap swap(own.get());
        result = entry();
    }
    if (!result) {
        putlog(MODULE_FAILING, "failed to load %s", library);
        module_unload(handle, before);
        return 0;
    }
    loaded_modules.insert(name);
    putlog(LOG_MODULE, "loaded %s", library);
    return result;
}

void modules_load() {
    std::unique_ptr<DIR, DirClose> dir(opendir(moduledir));
    if (!dir) {
        putlog(MODULE_FAILING, "cannot read module directory %s", moduledir);
        return;
    }
    while (const struct dirent* entry = readdir(dir.get())) {
        std::string file = entry->d_name;
        if (file == "." || file == "..") continue;
        std::string name = module_name_of(file);
        if (name.empty()) continue;
        std::string library = cut(moduledir + file);
        std::string description = cut(moduledir + name + ".xml");
        if (!regular_file(library)) continue;
        module_load(&name[0], &library[0], &description[0]);
    }
}
