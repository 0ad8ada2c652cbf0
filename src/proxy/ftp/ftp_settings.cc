// The "ftp" section: one word per setting, read under the section lock.
#include "ftp_settings.h"

// Binds the ftp section's named settings to typed pointers into its field array. The integers are
// read through atomic_read without the section lock, while the two strings need it held during the
// copy.
FtpSection* ftp_section = nullptr;

namespace {

const FieldSpec global_fields[] = {
    {FtpSection::PASSIVE, "passive", FIELD_INT},
    {FtpSection::TIMEOUT, "timeout", FIELD_INT, FIELD_MINUS_ONE_OR_MORE},
    {FtpSection::USER, "user", FIELD_STRING},
    {FtpSection::PASSWORD, "password", FIELD_STRING},
    {FtpSection::SORTORDER, "sortorder", FIELD_INT},
    {FtpSection::SORTFIELD, "sortfield", FIELD_INT},
};

}  // namespace

FtpSection::FtpSection() : Section("ftp", 0) {
    layout_check(global_fields);
    // The pointers are set once and update() does not renew them, so they rely on the field array
    // staying in place for the section's lifetime.
    user = &fields[USER].text;
    password = &fields[PASSWORD].text;
    passive = &fields[PASSIVE].int_value;
    timeout = &fields[TIMEOUT].int_value;
    sortorder = &fields[SORTORDER].int_value;
    sortfield = &fields[SORTFIELD].int_value;
}

int FtpSection::passive_get() { return atomic_read(passive); }

int FtpSection::timeout_get() { return atomic_read(timeout); }

int FtpSection::sortorder_get() { return atomic_read(sortorder); }

int FtpSection::sortfield_get() { return atomic_read(sortfield); }
