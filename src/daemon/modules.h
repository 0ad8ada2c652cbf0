// The module loader: shared libraries in the module directory, loaded once
// at start-up, that register their own sections, processors and hooks from
// an entry function named after the module.
#ifndef QUORVANEL_MODULES_H
#define QUORVANEL_MODULES_H
#include <string>

// Loads every module of `moduledir`; a module that cannot be loaded is
// logged and skipped.
void modules_load();
// Loads one module: the entry's result (non-zero when loaded), 0 on every
// failure, after which nothing the module registered remains and its
// library is unloaded.
int module_load(char* name, char* library, char* description);

// The module name of a directory entry ("libx.so" and "x.so" give "x"), or
// empty when the entry is not a module library.
std::string module_name_of(const std::string& entry);

#endif
