// Entry of the proxy daemon (placeholder until the command line exists).
#include <cstdio>

int get_my_release_build() { return 20130528; }

int main(int argc, char** argv) {
    printf("%s - VERSION - %s - BUILD - %d\n", "Velmora Edition", QUORVANEL_VERSION, get_my_release_build());
    return 0;
}
