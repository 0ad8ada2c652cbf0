// The editor's actions: which part of a section a submitted form changes,
// the change itself under the section's write lock, and the update() that
// puts it in force for every request that follows.
#include "config_file.h"
#include "section_editor.h"
#include <cctype>
#include <ctime>
#include <iterator>
#include <mutex>

const char ENTRY_MISSING[] = "Entry ID doesn't exist";

namespace {

// Replaces the values field by field: runtime code keeps pointers into a
// section's global fields, so the vector itself must stay where it is.
void fields_assign(FieldVector& target, const FieldVector& source) {
    for (size_t k = 0; k < target.size() && k < source.size(); k++) target[k] = source[k];
}

StringList globals_change(Section& section, const FormLookup& values) {
    FieldVector copy = section.fields;
    StringList errors = fieldvector_form_read(copy, values);
    if (errors.empty()) fields_assign(section.fields, copy);
    return errors;
}

StringList entry_add(Subsection& subsection, const FormLookup& values) {
    Item entry(subsection);
    StringList errors = fieldvector_form_read(entry.fields, values);
    if (errors.empty()) subsection.items.push_back(entry);
    return errors;
}

StringList entry_edit(Item& entry, const FormLookup& values) {
    FieldVector copy = entry.fields;
    StringList errors = fieldvector_form_read(copy, values);
    if (errors.empty()) entry.fields = copy;
    return errors;
}

ItemList::iterator entry_find(Subsection& subsection, int id) {
    for (auto it = subsection.items.begin(); it != subsection.items.end(); ++it)
        if (it->id == id) return it;
    return subsection.items.end();
}

// An entry action on an entry found; any action text it does not know
// changes nothing.
StringList entry_act(Subsection& subsection, ItemList::iterator entry, const EditorForm& form,
                     const FormLookup& values) {
    if (form.action == "delete") subsection.items.erase(entry);
    else if (form.action == "edit") return entry_edit(*entry, values);
    else if (form.action == "clone") subsection.items.insert(entry, *entry);
    else if (form.action == "shift") itemlist_shift(subsection.items, entry, form.direction);
    return StringList();
}

// Puts the change in force and tells slaves the configuration moved on.
void editor_commit(Section& section) {
    section.update();
    documentsynctime = time(nullptr);
}

StringList editor_apply(Section& section, Subsection* subsection, const EditorForm& form, const FormLookup& values) {
    StringList errors;
    switch (editor_target(form, subsection)) {
    case EDITOR_NOTHING: return errors;
    case EDITOR_NO_ENTRY: errors.push_back(ENTRY_MISSING); return errors;
    case EDITOR_GLOBALS: errors = globals_change(section, values); break;
    case EDITOR_ADD: errors = entry_add(*subsection, values); break;
    case EDITOR_ENTRY: {
        auto entry = subsection ? entry_find(*subsection, form.id) : ItemList::iterator();
        if (!subsection || entry == subsection->items.end()) {
            errors.push_back(ENTRY_MISSING);
            return errors;
        }
        errors = entry_act(*subsection, entry, form, values);
        break;
    }
    }
    editor_commit(section);
    return errors;
}

}  // namespace

int editor_id_parse(const std::string& text) {
    if (text.empty()) return ENTRY_NONE;
    if (text.size() > 9) return ENTRY_INVALID;
    for (char c : text)
        if (!isdigit((unsigned char)c)) return ENTRY_INVALID;
    return std::stoi(text);
}

EditorForm editor_form_get(const FormLookup& form) {
    EditorForm parsed;
    parsed.subsection = form("subsection");
    parsed.action = form("action");
    parsed.direction = form("direction");
    parsed.matchname = form("matchname");
    parsed.matchvalue = form("matchvalue");
    parsed.id = editor_id_parse(form("id"));
    return parsed;
}

EditorTarget editor_target(const EditorForm& form, const Subsection* subsection) {
    if (subsection && !subsection->enabled) return EDITOR_NOTHING;
    if (form.action.empty()) return EDITOR_NOTHING;
    // The global form carries no id; any other action without a usable id
    // is refused rather than taken for a change of the global fields.
    if (form.action == "global") return EDITOR_GLOBALS;
    if (form.action == "add") return subsection ? EDITOR_ADD : EDITOR_NOTHING;
    if (form.id < 0) return EDITOR_NO_ENTRY;
    return EDITOR_ENTRY;
}

void itemlist_shift(ItemList& items, ItemList::iterator entry, const std::string& direction) {
    ItemList::iterator before;  // the position the re-created entry goes to
    ItemList::iterator next = std::next(entry);
    if (direction == "up" && entry != items.begin()) before = std::prev(entry);
    else if (direction == "down" && next != items.end()) before = std::next(next);
    else if (direction == "top" && entry != items.begin()) before = items.begin();
    else if (direction == "bottom" && next != items.end()) before = items.end();
    else return;
    items.insert(before, *entry);
    items.erase(entry);
}

StringList editor_action(Section& section, const EditorForm& form, const FormLookup& values) {
    std::unique_lock<Section> guard(section);
    Subsection* subsection = form.subsection.empty() ? nullptr : section.subsection_get(form.subsection);
    return editor_apply(section, subsection, form, values);
}
