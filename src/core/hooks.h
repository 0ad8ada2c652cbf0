// The hook registry: functions attached by sections and plug-ins to fixed
// points of the proxy's life. Filled during start-up, then only read, so it
// needs no lock. Shared with plug-ins, so its layout is fixed.
#ifndef QUORVANEL_HOOKS_H
#define QUORVANEL_HOOKS_H
#include <cstddef>
#include <vector>

enum HookKind : int {
    configure = 0,    // once at start-up, after the configuration is loaded
    prerespmod = 1,   // before a buffered response body is processed
    postrespmod = 2,  // after a buffered response body is processed
};

// First pointer: the CONNECTION_T* (NULL for configure); second: the
// response body Filebuf* (NULL for configure). 1 means answered.
typedef int (*hook_fn)(void*, void*);

struct Hook {
    int kind;
    hook_fn fn;
};

class Hooks {
public:
    // 0 when fn is already registered under any kind, else appends it and returns 1.
    int Add(hook_fn fn, int kind);
    // Runs the kind's functions in registration order, stopping after one
    // that returns 1; the last result, 0 when none ran.
    int Execute(int kind, void* first, void* second);
    // How many registrations there are, and dropping those after the first
    // `count`: a module that fails takes back what it registered.
    size_t Count() const { return list.size(); }
    void Truncate(size_t count) { if (count < list.size()) list.resize(count); }

private:
    std::vector<Hook> list;  // registration order
};

extern Hooks hooks;

#endif
