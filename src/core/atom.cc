// Reference counts for shared objects, changed only under atomlock.
#include "atom.h"
#include "fatal.h"

std::mutex atomlock;

Atom::Atom() : count(1) {}

Atom::~Atom() {
    // Destroying an object someone still holds would leave them a dangling pointer.
    FATAL_ASSERT(count == 0, "~Atom");
}

void Atom::New() {
    count++;
}

bool Atom::Delete() {
    return --count == 0;
}
