// The configuration editor's entry points as the "/config" page calls them:
// a section's page, its add/edit dialog and applying a form's action. The
// editor registers them at start-up; until it has, the page shows the
// section list and the search form only.
#ifndef QUORVANEL_CONFIG_EDITOR_H
#define QUORVANEL_CONFIG_EDITOR_H
#include "stringlist.h"

class CGIMap;
class Filebuf;
class Section;
struct CONNECTION_T;

struct ConfigEditor {
    // The section's global fields and entry lists, filtered by the form's
    // search terms, with the errors shown.
    void (*page)(Section* section, Filebuf* page, CGIMap& form, CONNECTION_T* connection,
                 const StringList& errors) = nullptr;
    // The add or edit dialog of one entry, with the errors shown.
    void (*dialog)(Section* section, Filebuf* page, CGIMap& form, CONNECTION_T* connection,
                   const StringList& errors) = nullptr;
    // Applies the form's action under the section's write lock; the error
    // texts, empty on success.
    StringList (*action)(Section* section, Filebuf* page, CGIMap& form, CONNECTION_T* connection) = nullptr;
};

void config_editor_set(const ConfigEditor& editor);
const ConfigEditor& config_editor();

#endif
