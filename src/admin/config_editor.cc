// The registered entry points of the configuration editor.
#include "config_editor.h"

namespace {
// Written once at start-up, before the first connection; read afterwards.
ConfigEditor registered_editor;
}  // namespace

void config_editor_set(const ConfigEditor& editor) { registered_editor = editor; }

const ConfigEditor& config_editor() { return registered_editor; }
