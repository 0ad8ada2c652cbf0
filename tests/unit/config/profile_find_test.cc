/*
 * Pins what profile_find returns for a list of held names against a list of wanted ones. An empty
 * wanted list gives 1; otherwise an empty held list gives 0. After that the wanted entries are
 * taken in order, and the first whose name is held decides: 1 if plain, 0 if negated with a
 * leading "!". When none is held, a negated entry among them gives 1.
 */
#include "profile_find.h"
#include <gtest/gtest.h>
#include <list>
#include <string>
#include <vector>

namespace {

using Names = std::vector<std::string>;

TEST(ProfileFind, Table) {
    struct {
        const char* name;
        Names held, wanted;
        int result;
    } cases[] = {
        {"nothing wanted applies to all", {"staff"}, {}, 1},
        {"nothing wanted, nothing held", {}, {}, 1},
        {"nothing held, plain wanted", {}, {"staff"}, 0},
        {"nothing held, only negated wanted", {}, {"!guest"}, 0},
        {"plain held", {"staff", "web"}, {"web"}, 1},
        {"plain not held", {"staff"}, {"web"}, 0},
        {"negated held", {"guest"}, {"!guest"}, 0},
        {"negated not held", {"staff"}, {"!guest"}, 1},
        {"first held entry decides: plain", {"a", "b"}, {"x", "b", "!a"}, 1},
        {"first held entry decides: negated", {"a", "b"}, {"x", "!a", "b"}, 0},
        {"none held, a negated one present", {"a"}, {"x", "!y"}, 1},
        {"none held, all plain", {"a"}, {"x", "y"}, 0},
        {"comparison is exact", {"Staff"}, {"staff"}, 0},
        {"no prefix match", {"staffer"}, {"staff"}, 0},
        {"empty wanted name never held", {""}, {""}, 0},
        {"bare ! is negated and never held", {"a"}, {"!"}, 1},
        {"double negation names !x", {"!x"}, {"!!x"}, 0},
    };
    for (const auto& c : cases) EXPECT_EQ(profile_find(c.held, c.wanted), c.result) << c.name;
}

TEST(ProfileFind, AnyListOfTexts) {
    // Lists of C strings go through the same call as vectors of std::string. "guest" is not held,
    // so "!guest" is passed over and "web" decides.
    std::list<const char*> held = {"web"}, wanted = {"!guest", "web"};
    EXPECT_EQ(profile_find(held, wanted), 1);
}

}  // namespace
