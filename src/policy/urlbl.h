// The "urlblacklist" section: refuses a request whose host, or host and
// path, a category of the on-disk blacklist lists, for the rules naming
// that category, at stage reqcheck after the URL filter and the DNS block
// list. The database is read once at start-up.
#ifndef QUORVANEL_URLBL_H
#define QUORVANEL_URLBL_H
#include "section.h"
#include "urlbl_database.h"
#include "urlbl_rule.h"
#include <string>
#include <vector>

struct CONNECTION_T;
class Filebuf;

class URLBLSection : public Section {
public:
    enum Global { ENABLED, POLICY, DATABASE_DIRECTORY, TEMPLATE };

    // Registers urlbl_reqcheck at stage reqcheck.
    URLBLSection();
    // Rebuilds both rule lists; write lock held. The database stays.
    void update() override;

    // Reads the database from database_directory, once, after the
    // configuration is loaded; takes the write lock itself.
    void load();
    using Section::load;  // the configuration's values, as every section
    // The refusing rule, the default rule or null, recording every match
    // on the request; the caller holds the read lock.
    const URLBL* check(CONNECTION_T* connection);
    // 1 when the request was refused and the block page sent.
    int check_and_block(CONNECTION_T* connection);

    // The database, for the "/urlbl" page; read under the read lock.
    const UrlblDatabase& database_get() const { return database; }

private:
    std::vector<URLBL> allow_list;  // first subsection, in order; guarded by the section lock
    std::vector<URLBL> deny_list;   // second subsection
    URLBL default_rule;             // refuses what a non-zero policy finds no allow rule for
    const int* enabled;             // global fields, read in place under the lock
    const int* policy;
    const std::string* database_directory;
    const std::string* template_name;
    UrlblDatabase database;  // filled by load(), then only read
};

extern URLBLSection* urlbl_section;

// The processor of stage reqcheck.
int urlbl_reqcheck(CONNECTION_T* connection, Filebuf* unused);

#endif
