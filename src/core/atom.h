// Atom: the reference count of objects shared by several threads (access-rule
// statistics, bandwidth limiters). Counts change only under atomlock, and the
// holder whose Delete() returns true destroys the object before unlocking:
//
//     std::lock_guard<std::mutex> guard(atomlock);
//     if (shared->atom.Delete()) delete shared;
#ifndef QUORVANEL_ATOM_H
#define QUORVANEL_ATOM_H
#include <cstdint>
#include <mutex>

// Serialises every count change and the destruction after the last release.
extern std::mutex atomlock;

class Atom {
public:
    int32_t count;  // holders; guarded by atomlock

    Atom();
    ~Atom();
    // Adds a holder.
    void New();
    // Drops a holder; true when none is left and the caller must destroy.
    bool Delete();
};

#endif
