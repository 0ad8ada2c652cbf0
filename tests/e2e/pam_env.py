"""A PAM stack of the tests' own, through Debian's pam_wrapper and its
pam_matrix module: the daemon checks passwords against a file the test
writes, without touching the machine's accounts or /etc/pam.d."""
import os
import subprocess


def pam_wrapper_paths():
    """(the preload library, the directory of its test modules), as the
    package's pkg-config file names them."""
    def variable(*args):
        return subprocess.run(["pkg-config"] + list(args) + ["pam_wrapper"], capture_output=True,
                              text=True, check=True).stdout.strip()
    return variable("--libs"), variable("--variable=modules")


def pam_environment(directory, service, users):
    """Writes a pam_matrix password file of users ({name: password}, each
    allowed the service) and a service file whose auth and account lines use
    pam_matrix, under directory; returns the variables that make a daemon's
    PAM calls read them."""
    library, modules = pam_wrapper_paths()
    passdb = os.path.join(directory, "pam_passdb")
    with open(passdb, "w") as f:
        for name, password in users.items():
            if ":" in name or ":" in password or "\n" in name + password:
                raise ValueError("pam_matrix cannot store %r:%r" % (name, password))
            f.write("%s:%s:%s\n" % (name, password, service))
    services = os.path.join(directory, "pam_services")
    os.makedirs(services, exist_ok=True)
    module = os.path.join(modules, "pam_matrix.so")
    with open(os.path.join(services, service), "w") as f:
        f.write("auth required %s passdb=%s\n" % (module, passdb))
        f.write("account required %s passdb=%s\n" % (module, passdb))
    return {
        # Without deep binding the wrapper also runs under AddressSanitizer,
        # which refuses RTLD_DEEPBIND; this release of the wrapper reads the
        # switch under the uid_wrapper name, later ones under their own.
        "PAM_WRAPPER_DISABLE_DEEPBIND": "1",
        "UID_WRAPPER_DISABLE_DEEPBIND": "1",
        "LD_PRELOAD": library,
        "PAM_WRAPPER": "1",
        "PAM_WRAPPER_SERVICE_DIR": services,
        "PAM_MATRIX_PASSWD": passdb,
    }
