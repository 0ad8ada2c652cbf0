/*
 * Checks a reference count that starts at one, rises with New and falls with Delete, where Delete
 * only reports that the last holder is gone and leaves destroying the object to its caller.
 */
#include "atom.h"
#include "fatal_death.h"
#include <gtest/gtest.h>
#include <thread>
#include <vector>

TEST(Atom, LastOfThreeHoldersDestroys) {
    Atom* atom = new Atom;
    EXPECT_EQ(atom->count, 1);
    {
        std::lock_guard<std::mutex> guard(atomlock);
        atom->New();
        atom->New();
        EXPECT_FALSE(atom->Delete());
        EXPECT_FALSE(atom->Delete());
        EXPECT_TRUE(atom->Delete());
        delete atom;
    }
}

TEST(Atom, ConcurrentHoldersUnderTheLockBalance) {
    Atom atom;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; t++)
        threads.emplace_back([&atom] {
            for (int i = 0; i < 10000; i++) {
                std::lock_guard<std::mutex> guard(atomlock);
                atom.New();
                EXPECT_FALSE(atom.Delete());
            }
        });
    for (auto& thread : threads) thread.join();
    // The guard is declared after atom, so atomlock is released before atom is destroyed at the
    // end of the scope.
    std::lock_guard<std::mutex> guard(atomlock);
    EXPECT_EQ(atom.count, 1);
    EXPECT_TRUE(atom.Delete());
}

TEST(AtomDeathTest, DestroyingAHeldObjectIsFatal) {
    EXPECT_FATAL("atom", "~Atom", {
        Atom held;
        held.New();
    });
}
