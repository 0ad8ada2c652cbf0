// The hook registry: functions attached by sections and plug-ins to fixed
// points of the proxy's life.
#include "hooks.h"

Hooks hooks;

int Hooks::Add(hook_fn fn, int kind) {
    if (!fn) return 0;  // a NULL entry would crash every later Execute
    for (const Hook& hook : list)
        if (hook.fn == fn) return 0;
    list.push_back(Hook{kind, fn});
    return 1;
}

int Hooks::Execute(int kind, void* first, void* second) {
    int result = 0;
    for (const Hook& hook : list) {
        if (hook.kind != kind) continue;
        result = hook.fn(first, second);
        if (result == 1) break;
    }
    return result;
}
