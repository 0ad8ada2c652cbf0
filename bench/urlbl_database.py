#!/usr/bin/env python3
"""A URL-blacklist database of realistic size for the benchmark: one
category "bench" whose "domains" file lists COUNT domains (names of two to
five labels, about 20 characters on average, in no order) and whose
"urls" file lists a thousand domain-and-path prefixes; none of them is the
benchmark's origin, so every request is looked up and passes. Writes the
database under DIR and the "urlblacklist" section, with one deny rule
naming the category, to SECTION.

    urlbl_database.py DIR SECTION [COUNT]"""
import os
import random
import sys

WORDS = ["ads", "track", "click", "casino", "bet", "promo", "media", "cdn", "stat", "pixel", "banner", "shop",
         "deal", "win", "free", "top", "best", "net", "web", "host"]
TLDS = ["com", "net", "org", "info", "biz", "ru", "de", "cn", "example", "co.uk"]
URLS = 1000


def domain(n, rng):
    labels = ["%s%x" % (rng.choice(WORDS), n)]
    for _ in range(rng.randint(0, 2)):
        labels.append(rng.choice(WORDS))
    return ".".join(labels) + "." + rng.choice(TLDS)


def write_database(root, count):
    rng = random.Random(35)
    category = os.path.join(root, "bench")
    os.makedirs(category, exist_ok=True)
    with open(os.path.join(category, "domains"), "w") as f:
        batch = []
        for n in range(count):
            batch.append(domain(n, rng))
            if len(batch) == 10000:
                f.write("\n".join(batch) + "\n")
                batch = []
        f.write("".join(line + "\n" for line in batch))
    with open(os.path.join(category, "urls"), "w") as f:
        for n in range(URLS):
            f.write("%s/%s/%d\n" % (domain(count + n, rng), rng.choice(WORDS), n))


def section(root):
    return ("<urlblacklist><enabled>true</enabled><policy>0</policy><database_directory>%s</database_directory>"
            "<template/><deny><enabled>true</enabled><comment>bench</comment><ldap_profiles/><profiles/>"
            "<categories>bench</categories><template/></deny></urlblacklist>\n" % root)


if __name__ == "__main__":
    root, section_path = sys.argv[1], sys.argv[2]
    count = int(sys.argv[3]) if len(sys.argv) > 3 else 1000000
    write_database(root, count)
    with open(section_path, "w") as f:
        f.write(section(root))
