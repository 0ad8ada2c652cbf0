// Test authorities and server certificates made with the openssl command.
#ifndef QUORVANEL_TESTS_TEST_CERTIFICATES_H
#define QUORVANEL_TESTS_TEST_CERTIFICATES_H
#include <cstdio>
#include <cstdlib>
#include <string>

// Makes `authorities` authorities in dir, ca<n>.pem and ca<n>.key, each with
// a server certificate server<n>.pem and key server<n>.key for CN localhost
// and the given subjectAltName. False when openssl failed.
inline bool make_certificates(const std::string& dir, int authorities, const std::string& alt_names) {
    std::string script =
        "set -e; cd '" + dir + "'\n"
        "printf 'subjectAltName=" + alt_names + "\\nbasicConstraints=CA:FALSE\\n"
        "extendedKeyUsage=serverAuth\\n' > server.ext\n"
        "for n in $(seq 1 " + std::to_string(authorities) + "); do\n"
        "  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
        "   -keyout ca$n.key -out ca$n.pem -subj \"/CN=Test Authority $n\""
        "   -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign\n"
        "  openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
        "   -keyout server$n.key -out server$n.csr -subj /CN=localhost\n"
        "  openssl x509 -req -in server$n.csr -CA ca$n.pem -CAkey ca$n.key -CAcreateserial"
        "   -days 2 -extfile server.ext -out server$n.pem\n"
        "done\n";
    std::string file = dir + "/make.sh";
    FILE* out = fopen(file.c_str(), "w");
    if (!out) return false;
    fputs(script.c_str(), out);
    fclose(out);
    return std::system(("bash '" + file + "' >/dev/null 2>&1").c_str()) == 0;
}

#endif
