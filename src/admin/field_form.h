// Configuration fields in the web interface's forms: one editable row per
// field, and the reading of a submitted form back into field values, checked
// as strictly as the loader checks a configuration file.
#ifndef QUORVANEL_FIELD_FORM_H
#define QUORVANEL_FIELD_FORM_H
#include "field.h"
#include "stringlist.h"
#include <functional>
#include <string>

class CGIMap;
class Filebuf;

// A submitted form's value under a key; the empty text when it is absent.
typedef std::function<std::string(const std::string& key)> FormLookup;
// Reads the request's form arguments without adding the keys it asks for.
FormLookup form_lookup(const CGIMap& form);

// The form keys of the field at `position`: "F%d", and "F%d_%s" with a suffix
// ("active", "2", "clear" or an option value).
std::string field_key(int position);
std::string field_key(int position, const std::string& suffix);

// The mouse handlers that show a help box with a title and a text (the
// page head's tooltip script), both escaped for a script string.
std::string tooltip_handlers(const std::string& title, const std::string& text);

// The field's form row showing its current value, or nothing for a disabled
// field; flips `odd` when it writes. A password is never written: its input
// starts empty and a check box beside it clears the stored value.
void field_dialog_row(const Field& field, Filebuf* page, int position, bool& odd);
// The form rows of every field, positions counted from 0 over all fields.
void fieldvector_dialog_rows(const FieldVector& fields, Filebuf* page);

// Takes the field's value from the form, its line breaks sent as CR LF
// taken as LF, stored in the encoding the configuration declares
// (documentencoding). A disabled field, and a
// switchable one left switched off, keep their values; an empty password
// input keeps the stored password; a stored value its row shows otherwise
// than stored (written by hand in Latin-1, or in a declared encoding) stays
// as it is when the form sends it back as its row showed it. Throws
// ConfigError when the value cannot be stored as text (field_form_text_refusal)
// or is not one the type takes; the text may then hold the refused value.
void field_form_read(Field& field, const FormLookup& form, int position);
// Why the text the form sends for the field cannot be stored as text of the
// configuration file: the label and " must be UTF-8 text" (the pages'
// encoding), " must be " and what the file needs of it (xml_value_refusal:
// no NUL, no control character but tab and line breaks, ...) or " must be
// ISO-8859-1 text" (or "windows-1252", a character the declared encoding has
// no byte for); empty when it can.
std::string field_form_text_refusal(const Field& field, const FormLookup& form, int position);
// Reads every field; one message per refused field, in field order:
// field_form_text_refusal, or else field_refusal.
StringList fieldvector_form_read(FieldVector& fields, const FormLookup& form);
// The message of a refused value: the label, " must be " and the nature.
std::string field_refusal(const Field& field);

#endif
