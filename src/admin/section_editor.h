// The configuration editor of the web interface: a section's page with its
// global fields and entry lists, the form that adds or edits one entry, and
// the actions those forms and links submit. It works on any section alike,
// from what the section description declares, under the section's lock.
#ifndef QUORVANEL_SECTION_EDITOR_H
#define QUORVANEL_SECTION_EDITOR_H
#include "field_form.h"
#include "section.h"
#include "stringlist.h"
#include <string>

class CGIMap;
class Filebuf;
struct CONNECTION_T;

// The id argument when no entry is named, and when the text names none.
constexpr int ENTRY_NONE = -1;
constexpr int ENTRY_INVALID = -2;

// The error of an action on an entry the subsection does not hold.
extern const char ENTRY_MISSING[];

// The editor's form arguments; an absent key reads as the empty text.
struct EditorForm {
    std::string subsection;
    std::string action;     // "global", "add", "edit", "delete", "clone", "shift"; empty: none
    std::string direction;  // of "shift": "up", "down", "top", "bottom"
    std::string matchname;  // search patterns over entries' field names and values
    std::string matchvalue;
    int id = ENTRY_NONE;
};

// A decimal entry id; ENTRY_NONE for the empty text, ENTRY_INVALID for any
// text that is not a number of at most nine digits.
int editor_id_parse(const std::string& text);
EditorForm editor_form_get(const FormLookup& form);

// What an action applies to, decided from the form and the subsection named.
enum EditorTarget {
    EDITOR_NOTHING,   // no change, no update
    EDITOR_GLOBALS,   // the section's global fields
    EDITOR_ADD,       // a new entry at the end of the subsection
    EDITOR_ENTRY,     // the entry named by the id, looked up in the subsection
    EDITOR_NO_ENTRY,  // an entry action without a usable id: refused
};
// `subsection` is the one the form names, NULL when it names none the
// section has.
EditorTarget editor_target(const EditorForm& form, const Subsection* subsection);

// Moves `entry` within `items` as `direction` says ("up", "down", "top",
// "bottom"; anything else, or a move past an end, changes nothing). The
// moved entry is re-created and takes a new id; the others keep theirs.
void itemlist_shift(ItemList& items, ItemList::iterator entry, const std::string& direction);

// The section page: heading, global-fields form (with `errors`), and every
// enabled subsection's entries that the search patterns match. Its changing
// forms and links carry `token`, the form token.
void editor_section_page(Section& section, Filebuf* page, const EditorForm& form, const StringList& errors,
                         const std::string& token);
// The add or edit form of one entry, carrying `token`, or the errors of a
// refused add or edit; nothing (and "interface: Bad Request" logged) for an
// entry or subsection the section does not have.
void editor_entry_dialog(Section& section, Filebuf* page, const EditorForm& form, const StringList& errors,
                         const std::string& token);
// Applies the form's action under the section's write lock, then runs the
// section's update() and stamps the configuration time; the errors, empty
// on success.
StringList editor_action(Section& section, const EditorForm& form, const FormLookup& values);

// The three as the "/config" page calls them, with the request's form
// arguments; of the connection only its form token plays a part. The action writes nothing to the
// page.
void section_interface(Section* section, Filebuf* page, CGIMap& form, CONNECTION_T* connection,
                       const StringList& errors);
void section_interface_dialog(Section* section, Filebuf* page, CGIMap& form, CONNECTION_T* connection,
                              const StringList& errors);
StringList section_interface_action(Section* section, Filebuf* page, CGIMap& form, CONNECTION_T* connection);
// Hands the three to the "/config" page; called once at start-up.
void section_editor_register();

// A one-row on/off switch for a section whose first global field is
// "enabled"; nothing for other sections.
void section_display_enabled(Section& section, Filebuf* page);

#endif
