// The editor as the "/config" page reaches it: the request's form arguments
// turned into the editor's form record, and the registration at start-up.
#include "section_editor.h"
#include "cgimap.h"
#include "config_editor.h"
#include "connection.h"

void section_interface(Section* section, Filebuf* page, CGIMap& form, CONNECTION_T* connection,
                       const StringList& errors) {
    editor_section_page(*section, page, editor_form_get(form_lookup(form)), errors, connection->interface_token);
}

void section_interface_dialog(Section* section, Filebuf* page, CGIMap& form, CONNECTION_T* connection,
                              const StringList& errors) {
    editor_entry_dialog(*section, page, editor_form_get(form_lookup(form)), errors, connection->interface_token);
}

StringList section_interface_action(Section* section, Filebuf*, CGIMap& form, CONNECTION_T*) {
    FormLookup values = form_lookup(form);
    return editor_action(*section, editor_form_get(values), values);
}

void section_editor_register() {
    ConfigEditor editor;
    editor.page = section_interface;
    editor.dialog = section_interface_dialog;
    editor.action = section_interface_action;
    config_editor_set(editor);
}
