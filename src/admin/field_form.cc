// Form rows of configuration fields (one control per type) and the reading
// of a submitted form into the fields, through the loader's own conversions.
// The pages are UTF-8, so what a form sends must be, and it is stored in the
// encoding the configuration declares; a value written by hand in Latin-1 is
// shown in UTF-8 and kept as stored unless its field changes.
#include "field_form.h"
#include "cgimap.h"
#include "config_file.h"
#include "field_display.h"
#include "filebuf.h"
#include "misc.h"
#include "utf8.h"
#include "xml.h"
#include <vector>

namespace {

std::string attribute(const std::string& text) { return html_text(text, 0); }

const char* checked_if(bool on) { return on ? " checked" : ""; }

int input_width(const Field& field) { return field.size > 0 ? field.size : 20; }

void control_bool(const Field& field, Filebuf* page, const std::string& key) {
    bool yes = field.text == "true" || field.text == "TRUE";
    page->Addf(
        "Yes: <input type=\"radio\" name=\"%s\" value=\"true\"%s> No: <input type=\"radio\" name=\"%s\" "
        "value=\"false\"%s>",
        key.c_str(), checked_if(yes), key.c_str(), checked_if(!yes));
}

void control_select_one(const Field& field, Filebuf* page, const std::string& key) {
    for (const StringSelect& option : field.options)
        page->Addf("<span %s>%s: </span><input type=\"radio\" name=\"%s\" value=\"%s\"%s> ",
                   tooltip_handlers(option.label, option.desc).c_str(), attribute(option.label).c_str(), key.c_str(),
                   attribute(option.value).c_str(), checked_if(option.selected));
}

void control_select_many(const Field& field, Filebuf* page, int position) {
    page->Addf("<table class=\"checklist\">");
    for (const StringSelect& option : field.options)
        page->Addf("<tr><td %s>%s</td><td><input type=\"checkbox\" name=\"%s\"%s></td></tr>",
                   tooltip_handlers(option.label, option.desc).c_str(), attribute(option.label).c_str(),
                   attribute(field_key(position, option.value)).c_str(), checked_if(option.selected));
    page->Addf("</table>");
}

void dropdown(Filebuf* page, const std::string& key, const StringSelectVector& options, int chosen) {
    page->Addf("<select name=\"%s\">", key.c_str());
    for (size_t k = 0; k < options.size(); k++)
        page->Addf("<option value=\"%s\"%s>%s</option>", attribute(options[k].value).c_str(),
                   (int)k == chosen ? " selected" : "", attribute(options[k].label).c_str());
    page->Addf("</select>");
}

void control_string_range(const Field& field, Filebuf* page, int position) {
    dropdown(page, field_key(position), field.options, field.int_value);
    page->Addf("&nbsp;to ");
    dropdown(page, field_key(position, "2"), field.options2, field.int_value2);
}

void control_int_range(const Field& field, Filebuf* page, int position) {
    page->Addf(
        "<input type=\"text\" name=\"%s\" value=\"%d\" size=\"%d\"> to <input type=\"text\" name=\"%s\" "
        "value=\"%d\" size=\"%d\">",
        field_key(position).c_str(), field.int_value, input_width(field), field_key(position, "2").c_str(),
        field.int_value2, input_width(field));
}

// A browser drops the line break that follows the opening tag: one is
// written there, so that a value starting with a line break keeps it.
void control_multiline(const Field& field, Filebuf* page, const std::string& key) {
    page->Addf("<textarea name=\"%s\" cols=\"80\" rows=\"8\" wrap=\"virtual\">\n%s</textarea>", key.c_str(),
               attribute(field_shown_text(field)).c_str());
}

// The stored password never reaches the page: an empty input keeps it, and
// the box beside it clears it.
void control_secret(const Field& field, Filebuf* page, int position) {
    page->Addf(
        "<input type=\"password\" name=\"%s\" value=\"\" size=\"%d\" autocomplete=\"new-password\"> "
        "<input type=\"checkbox\" name=\"%s\"> clear%s",
        field_key(position).c_str(), input_width(field), field_key(position, "clear").c_str(),
        field.text.empty() ? "" : " (empty keeps the password set)");
}

void control_text(const Field& field, Filebuf* page, const std::string& key) {
    page->Addf("<input type=\"text\" name=\"%s\" value=\"%s\" size=\"%d\">", key.c_str(),
               attribute(field_shown_text(field)).c_str(), input_width(field));
}

void field_control(const Field& field, Filebuf* page, int position) {
    std::string key = field_key(position);
    if (field_is_secret(field)) return control_secret(field, page, position);
    switch (field.type) {
    case FIELD_BOOL: return control_bool(field, page, key);
    case FIELD_STRING_SELECT_ONE: return control_select_one(field, page, key);
    case FIELD_STRING_SELECT_MANY: return control_select_many(field, page, position);
    case FIELD_STRING_RANGE: return control_string_range(field, page, position);
    case FIELD_INT_RANGE: return control_int_range(field, page, position);
    case FIELD_MULTILINE_STRING: return control_multiline(field, page, key);
    default: return control_text(field, page, key);
    }
}

// The ticked options, in option order, as the loader reads them.
std::string ticked_options(const Field& field, const FormLookup& form, int position) {
    std::string text;
    for (const StringSelect& option : field.options) {
        if (form(field_key(position, option.value)) != "on") continue;
        if (!text.empty()) text += ',';
        text += option.value;
    }
    return text;
}

// The loader takes any text for a one-of choice and selects nothing when no
// option matches; a form may leave the choice empty, but sends no other
// value than an option's.
void read_select_one(Field& field, const std::string& value) {
    field.text = value;
    if (value.empty()) {
        field.options.reset();
        return;
    }
    for (const StringSelect& option : field.options)
        if (option.value == value) return field_convert(field);
    throw ConfigError();
}

// A CR LF as the LF it stands for: a text area sends its line breaks as CR
// LF, and the file reads back a LF. A lone CR stays.
std::string line_feeds(const std::string& text) {
    std::string taken;
    taken.reserve(text.size());
    for (size_t k = 0; k < text.size(); k++)
        if (text[k] != '\r' || k + 1 >= text.size() || text[k + 1] != '\n') taken += text[k];
    return taken;
}

// Every line break as a LF, a lone CR too: for telling whether a value came
// back as its row showed it.
std::string line_breaks_plain(const std::string& text) {
    std::string plain;
    plain.reserve(text.size());
    for (size_t k = 0; k < text.size(); k++) {
        if (text[k] != '\r') plain += text[k];
        else if (k + 1 >= text.size() || text[k + 1] != '\n') plain += '\n';
    }
    return plain;
}

// Whether a stored value that its row shows otherwise than stored came back
// as the row showed it, that is unchanged.
bool shown_value_sent_back(const Field& field, const std::string& value) {
    std::string shown = field_shown_text(field);
    if (shown == field.text) return false;
    return line_breaks_plain(value) == line_breaks_plain(shown);
}

// The form's values with their line breaks as LF.
FormLookup form_taken(const FormLookup& form) {
    return [&form](const std::string& key) { return line_feeds(form(key)); };
}

// The form's values as the configuration stores them; only values that
// field_form_text_refusal let pass are asked for.
FormLookup form_as_stored(const FormLookup& form, TextEncoding encoding) {
    return [&form, encoding](const std::string& key) {
        std::string stored;
        utf8_to_encoding(form(key), encoding, &stored);
        return stored;
    };
}

bool field_is_range(const Field& field) { return field.type == FIELD_STRING_RANGE || field.type == FIELD_INT_RANGE; }

// The text the form's values make for the field (a range's two parts
// joined by a comma), as the form sent it.
std::string field_form_text(const Field& field, const FormLookup& form, int position) {
    std::string text = form(field_key(position));
    if (field_is_range(field)) text += "," + form(field_key(position, "2"));
    return text;
}

void read_secret(Field& field, const FormLookup& form, int position, const std::string& value) {
    if (!value.empty()) field.text = value;
    else if (form(field_key(position, "clear")) == "on") field.text.clear();
    field_convert(field);
}

}  // namespace

FormLookup form_lookup(const CGIMap& form) {
    return [&form](const std::string& key) {
        auto found = form.find(key);
        return found == form.end() ? std::string() : found->second;
    };
}

std::string field_key(int position) { return "F" + std::to_string(position); }

std::string field_key(int position, const std::string& suffix) { return field_key(position) + "_" + suffix; }

std::string tooltip_handlers(const std::string& title, const std::string& text) {
    int script = TOHTML_BREAKS | TOHTML_REGEX;
    return "onmouseover=\"EnterContent('" + html_text(title, script) + "', '" + html_text(text, script) +
           "'); Activate();\" onmouseout=\"deActivate();\"";
}

void field_dialog_row(const Field& field, Filebuf* page, int position, bool& odd) {
    if (!field.enabled) return;
    page->Addf("<tr class=\"%s\"><td width=\"20%%\" align=\"left\" valign=\"top\" %s>%s</td><td>", field_row_class(odd),
               tooltip_handlers(field.comment, field.desc).c_str(), attribute(field.comment).c_str());
    if (field.optional)
        page->Addf("<input type=\"checkbox\" name=\"%s\"%s>active &nbsp;&nbsp;&nbsp;",
                   field_key(position, "active").c_str(), checked_if(field.active));
    field_control(field, page, position);
    page->Addf("</td></tr>\n");
    odd = !odd;
}

void fieldvector_dialog_rows(const FieldVector& fields, Filebuf* page) {
    bool odd = false;
    for (size_t k = 0; k < fields.size(); k++) field_dialog_row(fields[k], page, (int)k, odd);
}

void field_form_read(Field& field, const FormLookup& posted, int position) {
    if (!field.enabled) return;
    if (field.optional) {
        field.active = posted(field_key(position, "active")) == "on";
        if (!field.active) return;
    }
    if (!field_form_text_refusal(field, posted, position).empty()) throw ConfigError();
    FormLookup taken = form_taken(posted);
    FormLookup form = form_as_stored(taken, documentencoding);
    std::string value = form(field_key(position));
    if (field_is_secret(field)) return read_secret(field, form, position, value);
    switch (field.type) {
    case FIELD_STRING_SELECT_ONE: return read_select_one(field, value);
    case FIELD_STRING_SELECT_MANY: field.text = ticked_options(field, form, position); break;
    case FIELD_STRING_RANGE:
    case FIELD_INT_RANGE: field.text = field_form_text(field, form, position); break;
    default:
        if (shown_value_sent_back(field, posted(field_key(position)))) return;
        field.text = value;
        break;
    }
    field_convert(field);
}

std::string field_form_text_refusal(const Field& field, const FormLookup& form, int position) {
    std::string text = field_form_text(field, form_taken(form), position);
    if (!utf8_valid(text)) return field.comment + " must be UTF-8 text";
    // The characters decide, whatever encoding stores them: the file reads
    // them back in its own.
    std::string refusal = xml_value_refusal(text);
    if (!refusal.empty()) return field.comment + " must be " + refusal;
    TextEncoding encoding = documentencoding;
    std::string stored;
    if (!utf8_to_encoding(text, encoding, &stored))
        return field.comment + " must be " + text_encoding_name(encoding) + " text";
    return "";
}

StringList fieldvector_form_read(FieldVector& fields, const FormLookup& form) {
    StringList refusals;
    for (size_t k = 0; k < fields.size(); k++) {
        try {
            field_form_read(fields[k], form, (int)k);
        } catch (const ConfigError&) {
            // A value that cannot be stored as text is refused before its
            // type looks at it.
            std::string refusal = field_form_text_refusal(fields[k], form, (int)k);
            refusals.push_back(refusal.empty() ? field_refusal(fields[k]) : refusal);
        }
    }
    return refusals;
}

std::string field_refusal(const Field& field) { return field.comment + " must be " + field.nature(); }
