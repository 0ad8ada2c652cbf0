// Loading the outside engine and the tune table, once at start-up.
#define IA_ENGINE_RESOLVED
#include "compat.h"
#include "ia_engine.h"
#include "log.h"
#include "pixsieve.h"
#include "pixsieve_tune_file.h"
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <memory>
#include <shared_mutex>
#include <sys/stat.h>

extern "C" {
void* hIAEngine = nullptr;
void* hIAImageReader = nullptr;
IACheckIfImageIsValid* CheckIfImageIsValid = nullptr;
IADecodeImageIntoBGRBuffer* DecodeImageIntoBGRBuffer = nullptr;
IAInitializeEngine* InitializeEngine = nullptr;
IADeInitializeEngine* DeInitializeEngine = nullptr;
IACheckForVisualVirusFromBGRBuffer2* CheckForVisualVirusFromBGRBuffer2 = nullptr;
}

namespace {

const size_t ENGINE_PATH_MAX = 510;
const size_t TUNE_PATH_MAX = 254;
const int ENGINE_FAILING = LOG_ERROR;
const int TUNE_REPORT = LOG_ERROR | LOG_MODULE;

// The engine library keeps its own symbols first, so that nothing of the
// daemon or of this plug-in (whose exported addresses bear the engine's
// function names) stands in for them. Sanitizer runtimes refuse that flag;
// their builds rely on the libraries binding to themselves.
#ifdef PIXSIEVE_NO_DEEPBIND
const int ENGINE_OPEN_FLAGS = RTLD_NOW;
#else
const int ENGINE_OPEN_FLAGS = RTLD_NOW | RTLD_DEEPBIND;
#endif

// The directory joined with a file name, or "" when the whole path would
// not fit `limit`: a cut path could name another file.
std::string engine_path(const std::string& directory, const char* file, size_t limit, std::string& shown) {
    std::string path = directory + "/" + file;
    shown = path.substr(0, limit);
    return path.size() > limit ? std::string() : path;
}

bool file_exists(const std::string& path) {
    struct stat info;
    return !path.empty() && stat(path.c_str(), &info) == 0;
}

const char* loader_error() {
    const char* error = dlerror();
    return error ? error : "";
}

template <class Function>
bool engine_resolve(void* library, const char* name, Function*& address, const char* report) {
    dlerror();
    address = reinterpret_cast<Function*>(dlsym(library, name));
    if (address) return true;
    putlog(ENGINE_FAILING, report, loader_error());
    return false;
}

struct FileClose {
    void operator()(FILE* file) const { fclose(file); }
};

}  // namespace

void PixsieveSection::initialize_engine() {
    std::string directory;
    {
        std::shared_lock<Section> guard(*this);
        directory = *engine_dir;
    }
    std::string engine_shown, reader_shown;
    std::string engine = engine_path(directory, IA_ENGINE_LIBRARY, ENGINE_PATH_MAX, engine_shown);
    std::string reader = engine_path(directory, IA_READER_LIBRARY, ENGINE_PATH_MAX, reader_shown);
    if (!file_exists(engine)) {
        putlog(ENGINE_FAILING, "pixsieve: library not found: %s", engine_shown.c_str());
        return;
    }
    if (!file_exists(reader)) {
        putlog(ENGINE_FAILING, "pixsieve: library not found: %s", reader_shown.c_str());
        return;
    }
    putlog(LOG_DEBUG | LOG_MODULE, "pixsieve: Engine[%s] Imgreader[%s]", engine.c_str(), reader.c_str());
    hIAEngine = dlopen(engine.c_str(), ENGINE_OPEN_FLAGS);
    if (!hIAEngine) {
        putlog(ENGINE_FAILING, "pixsieve: Error in loading Engine library %s", loader_error());
        return;
    }
    hIAImageReader = dlopen(reader.c_str(), ENGINE_OPEN_FLAGS);
    if (!hIAImageReader) {
        putlog(ENGINE_FAILING, "pixsieve: Error in loading image reader library %s", loader_error());
        return;
    }
    if (!engine_resolve(hIAImageReader, "CheckIfImageIsValid", CheckIfImageIsValid,
                        "pixsieve: Failed to get the address of 'CheckIfImageIsValid' function - %s") ||
        !engine_resolve(hIAImageReader, "DecodeImageIntoBGRBuffer", DecodeImageIntoBGRBuffer,
                        "pixsieve: Failed to get the address of 'DecodeImageIntoBGRBuffer' function - %s") ||
        !engine_resolve(hIAEngine, "DeInitializeEngine", DeInitializeEngine,
                        "pixsieve: Failed to get the address of 'DeInitializeEngine' function - %s") ||
        !engine_resolve(hIAEngine, "CheckForVisualVirusFromBGRBuffer2", CheckForVisualVirusFromBGRBuffer2,
                        "pixsieve: Failed to get the address of 'CheckForVisualVirusFromBGRBuffer' function - %s") ||
        !engine_resolve(hIAEngine, "InitializeEngine", InitializeEngine,
                        "pixsieve: Failed to get the address of 'InitializeEngine' function - %s"))
        return;
    if (InitializeEngine() == 1) {
        putlog(LOG_MODULE, "pixsieve: Engine initialized");
        engine_ready = 1;
    } else {
        putlog(LOG_ERROR, "pixsieve: Failed to initialize the Engine.");
    }
}

void PixsieveSection::initialize_array() {
    tune = TuneTable();
    std::string directory;
    {
        std::shared_lock<Section> guard(*this);
        directory = *engine_dir;
    }
    std::string shown;
    std::string path = engine_path(directory, "pixsieve.tune", TUNE_PATH_MAX, shown);
    if (!file_exists(path)) {
        putlog(LOG_WARNING | LOG_MODULE, "pixsieve: tunefile not found: %s", shown.c_str());
        return;
    }
    std::unique_ptr<FILE, FileClose> file(s_fopen(path.c_str(), "r"));
    if (!file) {
        int error = errno;
        putlog(TUNE_REPORT, "[system: open:%d:%s], in %s, failed to open tunefile: %s", error, strerror(error),
               "initialize_array", path.c_str());
        return;
    }
    TuneVerdict verdict = pixsieve_tune_parse(pixsieve_tune_lines(file.get()));
    switch (verdict.kind) {
    case TuneVerdict::BAD: putlog(TUNE_REPORT, "pixsieve: bad tune file [%s]", path.c_str()); return;
    case TuneVerdict::NOT_ASCENDING:
        putlog(TUNE_REPORT, "pixsieve: threshhold data should be in ascending order %d[%d:%d]", verdict.index,
               verdict.value, verdict.next);
        return;
    case TuneVerdict::NOT_DESCENDING:
        putlog(TUNE_REPORT, "pixsieve: engine sensitivity data should be in decending order");
        return;
    case TuneVerdict::TUNED: break;
    }
    tune = verdict.table;
    putlog(TUNE_REPORT, "pixsieve: tuned from file [%s]", path.c_str());
}

float PixsieveSection::score_map(float raw) { return pixsieve_score_map(raw); }

int PixsieveSection::engine_tune(float threshold) const { return pixsieve_engine_tune(tune, threshold); }
